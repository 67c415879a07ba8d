// Test helpers: fatal errors become exceptions, rules build from one line.
#pragma once

#include "korvan/host.hpp"
#include "kv_plugin.hpp"

#include <gtest/gtest.h>
#include <stdexcept>
#include <string>

// What kv_params->exit_err would have ended the tool with.
struct FatalError : std::runtime_error {
	FatalError(int status, const std::string &message)
	    : std::runtime_error(message)
	    , status(status)
	{}
	int status;
};

// Installs the throwing fatal-error callback for the whole test program.
void install_throwing_exit_err();

// Builds a rule from a line of words for `family`; plug-ins are never
// loaded (the tests register their records themselves).
korvan::Rule build(const std::string &line, uint16_t family = KV_FAMILY_IPV4,
		   std::map<std::string, int> revisions = {});

// The message of the FatalError that fn throws (and its status).
std::string fatal_message(const std::function<void()> &fn, int *status = nullptr);

template <typename T> const T &payload_of(const korvan::BuiltExtension &ext)
{
	return *reinterpret_cast<const T *>(reinterpret_cast<const unsigned char *>(ext.blob.get()) +
					    KV_BLOB_HEADER_SIZE);
}
