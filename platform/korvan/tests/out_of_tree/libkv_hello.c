/*
 * A plug-in written in plain C against the installed contract only: one
 * match "hello" whose option --greeting the host stores itself.
 */
#include <korvan/korvan.h>

#include <stdio.h>

struct hello_payload {
	uint32_t greeting;
	uint32_t padding;
};

/* The host stores --greeting into greeting itself, at the offsetof offset, and refuses a rule
   without it; the zeroed entry ends the table. */
static const struct kv_option_entry hello_options[] = {
	{.name = "greeting",
	 .type = OPT_UINT32,
	 .id = 0,
	 .flags = OPTF_STORE | OPTF_MANDATORY,
	 .store_offset = offsetof(struct hello_payload, greeting),
	 .store_size = sizeof(uint32_t)},
	{0},
};

/* The payload follows the blob header, so this only reads back what the host stored. */
static const struct hello_payload *payload_of(const struct kv_blob *blob)
{
	return (const struct hello_payload *)KV_BLOB_PAYLOAD(blob);
}

static void hello_print(const void *entry, const struct kv_blob *blob, int numeric)
{
	(void)entry;
	(void)numeric;
	printf(" hello %u", payload_of(blob)->greeting);
}

static void hello_save(const void *entry, const struct kv_blob *blob)
{
	(void)entry;
	/* Saving prints the option in the form it is given, so saved text parses back to the same
	   payload. */
	printf(" --greeting %u", payload_of(blob)->greeting);
}

static struct kv_match hello_match = {
	.abi_version = KORVAN_ABI_VERSION,
	.name = "hello",
	.family = KV_FAMILY_UNSPEC,
	.payload_size = sizeof(struct hello_payload),
	.compare_size = sizeof(struct hello_payload),
	.print = hello_print,
	.save = hello_save,
	.options = hello_options,
};

/* Runs as the library loads and registers the match. */
__attribute__((constructor)) void libkv_hello_init(void) { korvan_register_match(&hello_match); }
