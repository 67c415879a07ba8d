/*
 * log_target.hpp - the LOG target, shared by libkv4_LOG and libkv6_LOG.
 *
 * The two plug-ins differ only in their family and the layout of their help
 * text; each includes this file and adds its own help callback and record.
 * Everything here has internal linkage, so each plug-in gets its own copy of
 * the callbacks and exports nothing but its initialiser.
 */
#ifndef KORVAN_EXTENSIONS_LOG_TARGET_HPP
#define KORVAN_EXTENSIONS_LOG_TARGET_HPP

#include "kv_plugin.hpp"

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

/* Kernel payload of LOG revision 0. */
struct log_payload {
	uint8_t level;
	uint8_t log_flags;
	char prefix[30]; /* NUL-terminated when shorter than the field */
};
static_assert(sizeof(log_payload) == 32, "LOG payload is 32 bytes");

enum : uint8_t {
	LOG_TCP_SEQUENCE = 0x01,
	LOG_TCP_OPTIONS = 0x02,
	LOG_IP_OPTIONS = 0x04,
	LOG_UID = 0x08,
	LOG_MAC_DECODE = 0x20,
	LOG_KNOWN_FLAGS = LOG_TCP_SEQUENCE | LOG_TCP_OPTIONS | LOG_IP_OPTIONS | LOG_UID | LOG_MAC_DECODE,
};

constexpr uint8_t LOG_DEFAULT_LEVEL = 4; /* warning */

enum log_option_id {
	O_LOG_LEVEL,
	O_LOG_PREFIX,
	O_LOG_TCP_SEQUENCE,
	O_LOG_TCP_OPTIONS,
	O_LOG_IP_OPTIONS,
	O_LOG_UID,
	O_LOG_MAC_DECODE,
};

const kv_option_entry log_options[] = {
	{.name = "log-level",
	 .type = OPT_SYSLOG_LEVEL,
	 .id = O_LOG_LEVEL,
	 .flags = OPTF_STORE,
	 KV_STORE_AT(log_payload, level)},
	{.name = "log-prefix",
	 .type = OPT_STRING,
	 .id = O_LOG_PREFIX,
	 .flags = OPTF_STORE,
	 KV_STORE_AT(log_payload, prefix),
	 .min = 1},
	{.name = "log-tcp-sequence", .type = OPT_NONE, .id = O_LOG_TCP_SEQUENCE},
	{.name = "log-tcp-options", .type = OPT_NONE, .id = O_LOG_TCP_OPTIONS},
	{.name = "log-ip-options", .type = OPT_NONE, .id = O_LOG_IP_OPTIONS},
	{.name = "log-uid", .type = OPT_NONE, .id = O_LOG_UID},
	{.name = "log-macdecode", .type = OPT_NONE, .id = O_LOG_MAC_DECODE},
	{},
};

/* The flag each flag option sets, and how print and save name it; in the order both write them. */
struct log_flag_name {
	uint8_t flag;
	log_option_id option;
	const char *print_name;
	const char *save_name;
};

const log_flag_name log_flag_names[] = {
	{LOG_TCP_SEQUENCE, O_LOG_TCP_SEQUENCE, "tcp-sequence", "--log-tcp-sequence"},
	{LOG_TCP_OPTIONS, O_LOG_TCP_OPTIONS, "tcp-options", "--log-tcp-options"},
	{LOG_IP_OPTIONS, O_LOG_IP_OPTIONS, "ip-options", "--log-ip-options"},
	{LOG_UID, O_LOG_UID, "uid", "--log-uid"},
	{LOG_MAC_DECODE, O_LOG_MAC_DECODE, "macdecode", "--log-macdecode"},
};

struct log_level_name {
	const char *name;
	uint8_t level;
};

/* Searched from the top; the first entry with the level wins (0 is "emerg", never "panic"). */
const log_level_name log_print_levels[] = {
	{"alert", 1}, {"crit", 2},   {"debug", 7}, {"emerg", 0},   {"error", 3},
	{"info", 6},  {"notice", 5}, {"panic", 0}, {"warning", 4},
};

/* The successor language's spelling of the levels. */
const log_level_name log_translate_levels[] = {
	{"alert", 1}, {"crit", 2}, {"debug", 7}, {"emerg", 0}, {"err", 3}, {"info", 6}, {"notice", 5}, {"warn", 4},
};

template <size_t N> const char *log_level_lookup(const log_level_name (&table)[N], uint8_t level)
{
	for (const log_level_name &entry : table)
		if (entry.level == level)
			return entry.name;
	return nullptr;
}

void log_init(kv_blob *blob) { kv::payload<log_payload>(blob)->level = LOG_DEFAULT_LEVEL; }

void log_parse(kv_option_call *call)
{
	korvan_option_parse(call);
	auto *p = static_cast<log_payload *>(call->payload);

	if (call->entry->id == O_LOG_PREFIX) {
		/* The host has stored the text already. */
		if (std::strchr(call->arg, '\n') != nullptr)
			KV_PARAM_FAIL("Newlines not allowed in --log-prefix");
		return;
	}
	for (const log_flag_name &f : log_flag_names)
		if (call->entry->id == static_cast<uint32_t>(f.option))
			p->log_flags |= f.flag;
}

void log_print(const void *, const kv_blob *blob, int numeric)
{
	const log_payload *p = kv::payload<log_payload>(blob);

	std::printf(" LOG");
	if (numeric) {
		std::printf(" flags %u level %u", p->log_flags, p->level);
	} else {
		if (const char *name = log_level_lookup(log_print_levels, p->level))
			std::printf(" level %s", name);
		else
			std::printf(" UNKNOWN level %u", p->level);
		for (const log_flag_name &f : log_flag_names)
			if (p->log_flags & f.flag)
				std::printf(" %s", f.print_name);
		if (p->log_flags & ~LOG_KNOWN_FLAGS)
			std::printf(" unknown-flags");
	}
	if (p->prefix[0] != '\0')
		std::printf(" prefix \"%s\"", kv::bounded_text(p->prefix).c_str());
}

void log_save(const void *, const kv_blob *blob)
{
	const log_payload *p = kv::payload<log_payload>(blob);

	if (p->prefix[0] != '\0') {
		std::printf(" --log-prefix");
		korvan_save_string(kv::bounded_text(p->prefix).c_str());
	}
	if (p->level != LOG_DEFAULT_LEVEL)
		std::printf(" --log-level %d", p->level);
	for (const log_flag_name &f : log_flag_names)
		if (p->log_flags & f.flag)
			std::printf(" %s", f.save_name);
}

int log_translate(kv_xlate_buffer *xl, const kv_xlate_params *params)
{
	const log_payload *p = kv::payload<log_payload>(params->blob);
	const uint8_t flags = p->log_flags;

	kv_xlate_add(xl, "log");
	if (p->prefix[0] != '\0') {
		const std::string prefix = kv::bounded_text(p->prefix);
		/*
		 * Escaped, the text goes inside a double-quoted context: the
		 * prefix's own quotes need the backslash as much as the two
		 * around it, or they would end that context early.
		 */
		if (params->escape_quotes)
			kv_xlate_add(xl, " prefix \\\"%s\\\"", kv::escape_quotes(prefix).c_str());
		else
			kv_xlate_add(xl, " prefix \"%s\"", prefix.c_str());
	}
	if (p->level != LOG_DEFAULT_LEVEL) {
		if (const char *name = log_level_lookup(log_translate_levels, p->level))
			kv_xlate_add(xl, " level %s", name);
	}

	if ((flags & LOG_KNOWN_FLAGS) == LOG_KNOWN_FLAGS) {
		kv_xlate_add(xl, " flags all");
		return 1;
	}
	if (flags & (LOG_TCP_SEQUENCE | LOG_TCP_OPTIONS)) {
		kv_xlate_add(xl, " flags tcp");
		if (flags & LOG_TCP_SEQUENCE)
			kv_xlate_add(xl, " sequence");
		if (flags & LOG_TCP_OPTIONS)
			kv_xlate_add(xl, "%soptions", flags & LOG_TCP_SEQUENCE ? "," : " ");
	}
	if (flags & LOG_IP_OPTIONS)
		kv_xlate_add(xl, " flags ip options");
	if (flags & LOG_UID)
		kv_xlate_add(xl, " flags skuid");
	if (flags & LOG_MAC_DECODE)
		kv_xlate_add(xl, " flags ether");
	return 1;
}

/* The record of either family; the plug-in supplies its family and help. */
constexpr kv_target log_target_record(uint16_t family, void (*help)(void))
{
	return KV_TARGET(.name = "LOG", .family = family, KV_PAYLOAD(log_payload), .help = help, .init = log_init,
			 .print = log_print, .save = log_save, .parse = log_parse, .options = log_options,
			 .translate = log_translate);
}

} // namespace

#endif /* KORVAN_EXTENSIONS_LOG_TARGET_HPP */
