/*
 * libkv4_LOG - the LOG target for IPv4 rules: log matching packets to the
 * kernel log at a syslog level, with an optional prefix and details.
 */
#include "log_target.hpp"

namespace {

void log4_help(void)
{
	std::puts("LOG target options:\n"
		  " --log-level level\t\tLevel of logging (numeric or see syslog.conf)\n"
		  " --log-prefix prefix\t\tPrefix log messages with this prefix.\n\n"
		  " --log-tcp-sequence\t\tLog TCP sequence numbers.\n\n"
		  " --log-tcp-options\t\tLog TCP options.\n\n"
		  " --log-ip-options\t\tLog IP options.\n\n"
		  " --log-uid\t\t\tLog UID owning the local socket.\n\n"
		  " --log-macdecode\t\tDecode MAC addresses and protocol.\n");
}

kv_target log4_record = log_target_record(KV_FAMILY_IPV4, log4_help);

} // namespace

KV_PLUGIN_INIT(libkv4_LOG_init) { kv::register_records(log4_record); }
