/*
 * libkv6_LOG - the LOG target for IPv6 rules: log matching packets to the
 * kernel log at a syslog level, with an optional prefix and details.
 */
#include "log_target.hpp"

namespace {

void log6_help(void)
{
	std::puts("LOG target options:\n"
		  " --log-level level\t\tLevel of logging (numeric or see syslog.conf)\n"
		  " --log-prefix prefix\t\tPrefix log messages with this prefix.\n"
		  " --log-tcp-sequence\t\tLog TCP sequence numbers.\n"
		  " --log-tcp-options\t\tLog TCP options.\n"
		  " --log-ip-options\t\tLog IP options.\n"
		  " --log-uid\t\t\tLog UID owning the local socket.\n"
		  " --log-macdecode\t\tDecode MAC addresses and protocol.");
}

kv_target log6_record = log_target_record(KV_FAMILY_IPV6, log6_help);

} // namespace

KV_PLUGIN_INIT(libkv6_LOG_init) { kv::register_records(log6_record); }
