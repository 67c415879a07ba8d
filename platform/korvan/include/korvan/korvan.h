/*
 * korvan/korvan.h - the contract between the host library libkorvan.so.12
 * and its rule-extension plug-ins.  Installed with the library; a plug-in
 * built outside this tree finds it through pkg-config (package "korvan").
 *
 * Everything here is plain C layout so that records, blobs and calls can be
 * shared between the host and any plug-in.  The static_asserts at the end pin
 * every layout the plug-ins and the kernel payloads depend on; change one of
 * them and every plug-in must be rebuilt.
 *
 * Contents:
 *   1. family codes, the rule blob and the rule entry fields plug-ins read
 *   2. option tables: entry, type codes, flags, the option call and the
 *      final-check call
 *   3. translation params and the translation buffer
 *   4. registration records (match and target)
 *   5. kv_params and the operations the host library exports
 */
#ifndef KORVAN_FRAME_KORVAN_H
#define KORVAN_FRAME_KORVAN_H

#include <getopt.h>
#include <netinet/in.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The interface version every record names in its abi_version field. */
#define KORVAN_ABI_VERSION "libkorvan.so.12"

/* ---- 1. Families, blobs, rule entries ---------------------------------- */

enum kv_family {
	KV_FAMILY_UNSPEC = 0, /* serves every rule family */
	KV_FAMILY_IPV4 = 2,
	KV_FAMILY_ARP = 3,
	KV_FAMILY_BRIDGE = 7,
	KV_FAMILY_IPV6 = 10,
};

#define KV_BLOB_NAME_SIZE 29 /* 28 characters and the terminating zero */
#define KV_BLOB_HEADER_SIZE 32

/*
 * Rule blob: this 32-byte header, then the kernel payload at offset 32.
 * blob_size covers the whole blob, header included.
 */
struct kv_blob {
	uint16_t blob_size;
	char name[KV_BLOB_NAME_SIZE];
	uint8_t revision;
};

#define KV_BLOB_PAYLOAD(blob) ((void *)((unsigned char *)(blob) + KV_BLOB_HEADER_SIZE))

/*
 * The host's rule entry (entry context) of each family.  Plug-ins read only
 * these fields; the host keeps the entry zero-filled otherwise.
 */
#define KV_ENTRY_SIZE 256
#define KV_ENTRY_IPV4_PROTO_OFFSET 80    /* u16 protocol, 0 = none given */
#define KV_ENTRY_IPV6_PROTO_OFFSET 128   /* u16 protocol, 0 = none given */
#define KV_ENTRY_ARP_HLEN_OFFSET 16      /* u8 hardware-address length */
#define KV_ENTRY_ARP_HLEN_MASK_OFFSET 17 /* u8, non-zero: length is tested */
#define KV_ENTRY_ARP_INVFLAGS_OFFSET 160 /* u16 inversion word */
#define KV_ENTRY_ARP_INV_HLEN 0x0200     /* inverted hardware-length test */

/* ---- 2. Option tables and calls ---------------------------------------- */

enum kv_option_type {
	OPT_NONE = 0,
	OPT_UINT8 = 1,
	OPT_UINT16 = 2,
	OPT_UINT32 = 3,
	/* 4 and 5 are not used */
	OPT_UINT16_RANGE = 6,
	OPT_UINT32_RANGE = 7,
	OPT_UINT64_RANGE = 8,
	OPT_DOUBLE = 9,
	OPT_STRING = 10,
	OPT_TOS_MASK = 11,
	OPT_MARK_MASK32 = 12,
	OPT_SYSLOG_LEVEL = 13,
	OPT_HOST = 14,
	OPT_HOST_MASK = 15,
	OPT_PROTOCOL = 16,
	OPT_PORT = 17,
	OPT_PORT_RANGE = 18,
	/* 19 is not used */
	OPT_PREFIX_LEN_MASK = 20,
	OPT_ETHER_MAC = 21,
};

enum kv_option_flags {
	OPTF_INVERT = 1 << 0,        /* may be preceded by "!" */
	OPTF_MANDATORY = 1 << 1,     /* the rule is refused without it */
	OPTF_MULTI = 1 << 2,         /* may be given more than once */
	OPTF_STORE = 1 << 3,         /* host stores the value at store_offset */
	OPTF_NETWORK_ORDER = 1 << 4, /* ... in network byte order */
};

/*
 * Option ids 0..23 name the options of a table; their seen bits are
 * 1 << id.  The seen bits 24..31 belong to the plug-in: a parse may set them
 * to remember something of its own (a range already stored, options that a
 * tuple stood for) without colliding with any option.  The host refuses a
 * table with an id outside 0..23.
 */
#define KV_OPTION_ID_LIMIT 24
#define KV_SEEN_PRIVATE(n) (1u << (KV_OPTION_ID_LIMIT + (n))) /* n = 0..7 */

/* One option of an option table; a null name ends the table. */
struct kv_option_entry {
	const char *name; /* without the leading "--" */
	uint32_t type;    /* enum kv_option_type */
	uint32_t id;      /* 0..KV_OPTION_ID_LIMIT-1; the seen bit is 1 << id */
	uint32_t excludes;
	uint32_t requires_; /* "requires" is a C++20 keyword */
	uint32_t flags;     /* enum kv_option_flags */
	uint32_t store_offset;
	uint64_t store_size;
	uint32_t min;
	uint32_t max; /* 0: the type's own maximum */
};

/* An IPv4 address lives in the first 4 bytes. */
union kv_inet_addr {
	uint32_t all[4];
	uint32_t ip;
	uint32_t ip6[4];
	struct in_addr in;
	struct in6_addr in6;
};

/* The converted value of one option occurrence. */
union kv_option_value {
	uint8_t u8;
	uint16_t u16;
	uint32_t u32;
	uint64_t u64;
	uint8_t u8_range[2];
	uint16_t u16_range[2];
	uint32_t u32_range[2];
	uint64_t u64_range[2];
	uint16_t port_range[2];
	double dbl;
	struct {
		union kv_inet_addr addr;
		union kv_inet_addr mask;
		uint8_t prefix_len;
	} host;
	struct {
		uint8_t value;
		uint8_t mask;
	} tos;
	struct {
		uint32_t value;
		uint32_t mask;
	} mark;
	uint8_t mac[6];
};

/* Built by the host for one option occurrence and passed to parse(). */
struct kv_option_call {
	const char *arg;
	const char *extension_name;
	const struct kv_option_entry *entry;
	void *payload;
	uint32_t seen; /* callbacks may add bits; the host carries them on */
	bool invert;
	uint8_t value_count;
	union kv_option_value value;
	struct kv_blob **blob; /* a callback may replace the blob through it */
	const void *entry_context;
	void *user_data;
};

/* Passed to final_check() once after the last option. */
struct kv_final_check_call {
	const char *extension_name;
	void *payload;
	void *user_data;
	uint32_t seen;
};

/* ---- 3. Translation ----------------------------------------------------- */

/* The host's translation buffer; plug-ins only append through kv_xlate_add. */
struct kv_xlate_buffer;

struct kv_xlate_params {
	const void *entry_context;
	const struct kv_blob *blob;
	int numeric;
	bool escape_quotes;
};

/* ---- 4. Registration records ------------------------------------------- */

/* Record flag: the record is an alias that lists blobs of kernel_name. */
#define KV_RECORD_ALIAS 0x01

struct kv_host_fields {
	void *user_data;        /* scratch block of the rule being built */
	uint32_t option_offset; /* the host's numbering of this record's options */
	uint32_t seen;          /* seen bits of the rule being built */
	struct kv_blob *blob;   /* blob of the rule being built */
	uint8_t loaded;         /* set once the host has accepted the record */
};

/*
 * The fields both record kinds share, in the fixed order.  RECORD names the
 * struct so that next links records of one kind only.
 */
#define KV_RECORD_FIELDS(RECORD)                                                                \
	const char *abi_version;                                                                \
	struct RECORD *next;                                                                    \
	const char *name;                                                                       \
	const char *kernel_name;                                                                \
	uint8_t revision;                                                                       \
	uint8_t record_flags;                                                                   \
	uint16_t family;                                                                        \
	uint64_t payload_size;                                                                  \
	uint64_t compare_size;                                                                  \
	void (*help)(void);                                                                     \
	void (*init)(struct kv_blob * blob);                                                    \
	int (*parse_legacy)(int c, char **argv, int invert, uint32_t *flags, const void *entry, \
			    struct kv_blob **blob);                                             \
	void (*final_check_legacy)(uint32_t flags);                                             \
	void (*print)(const void *entry, const struct kv_blob *blob, int numeric);              \
	void (*save)(const void *entry, const struct kv_blob *blob);                            \
	const char *(*alias)(const struct kv_blob *blob);                                       \
	const struct option *legacy_options;                                                    \
	void (*parse)(struct kv_option_call * call);                                            \
	void (*final_check)(struct kv_final_check_call * call);                                 \
	const struct kv_option_entry *options;                                                  \
	int (*translate)(struct kv_xlate_buffer * xl, const struct kv_xlate_params *params);    \
	uint64_t user_data_size;

struct kv_match {
	KV_RECORD_FIELDS(kv_match)
	struct kv_host_fields host; /* the host's; zero in the plug-in */
};

struct kv_target {
	KV_RECORD_FIELDS(kv_target)
	struct kv_host_fields host; /* the host's; zero in the plug-in */
	uint8_t used;               /* the host's: the target is in use */
};

/* ---- 5. kv_params and host operations ---------------------------------- */

/* Exit codes of the fatal-error callback. */
enum kv_exit_code {
	KV_OTHER_PROBLEM = 1,
	KV_PARAMETER_PROBLEM = 2,
	KV_VERSION_PROBLEM = 3,
	KV_RESOURCE_PROBLEM = 4,
};

/* korvan_param_act() status: a value the host formats itself is bad. */
#define KV_PARAM_BAD_VALUE 7

struct kv_params {
	const char *program_name;
	const char *program_version;
	/* Prints the message (prefixed with the tool's name) and exits. */
	void (*exit_err)(int status, const char *format, ...) __attribute__((noreturn, format(printf, 2, 3)));
};

extern struct kv_params *kv_params;

/* Running kernel as major*65536 + minor*256 + patch; 0 until looked up. */
extern int kernel_version;
void get_kernel_version(void);

/*
 * The family of the rule being built or listed (KV_FAMILY_IPV4, ...), for
 * callbacks of family-independent records whose text depends on it.
 */
uint16_t korvan_rule_family(void);

void korvan_register_match(struct kv_match *record);
void korvan_register_matches(struct kv_match *records, uint32_t count);
void korvan_register_target(struct kv_target *record);
void korvan_register_targets(struct kv_target *records, uint32_t count);

/* Converts call->arg by call->entry; does not return on bad input. */
void korvan_option_parse(struct kv_option_call *call);

/*
 * Numbers in any C base prefix (0x.., 0..).  end null: the whole text must be
 * the number; otherwise trailing text is allowed and its start returned.
 */
bool korvan_strtoui(const char *text, char **end, uint32_t *value, uint32_t min, uint32_t max);
bool korvan_strtoul(const char *text, char **end, uint64_t *value, uint64_t min, uint64_t max);

/* A port number or service name; does not return on failure. */
uint16_t korvan_parse_port(const char *text, const char *protocol);
/* Service name to port (host order), or -1. protocol may be null. */
int korvan_service_to_port(const char *name, const char *protocol);

/* Results live in static storage until the next call of the same kind. */
const struct in_addr *korvan_numeric_to_ipaddr(const char *text);
const struct in6_addr *korvan_numeric_to_ip6addr(const char *text);
const char *korvan_ipaddr_to_numeric(const struct in_addr *addr);
const char *korvan_ip6addr_to_numeric(const struct in6_addr *addr);
const char *korvan_ipaddr_to_anyname(const struct in_addr *addr);
const char *korvan_ip6addr_to_anyname(const struct in6_addr *addr);
/* "/N" for a prefix mask, else "/" and the mask written out. */
const char *korvan_ipmask_to_numeric(const struct in_addr *mask);
const char *korvan_ip6mask_to_numeric(const struct in6_addr *mask);
/* Prefix length, or -1 when the mask is not a prefix. */
int korvan_ipmask_to_cidr(const struct in_addr *mask);
int korvan_ip6mask_to_cidr(const struct in6_addr *mask);
/*
 * "host[/mask]" resolved to IPv4 addresses (masked); *addrs is a malloc'd
 * list of *count entries that the caller frees.  Does not return on failure.
 */
void korvan_ipparse_any(const char *text, struct in_addr **addrs, struct in_addr *mask, unsigned int *count);

/* Writes a blank and the text in double quotes, '"' and '\' escaped. */
void korvan_save_string(const char *text);

/* A numeric id-to-name map read from a file of "id name" lines. */
struct korvan_lmap {
	struct korvan_lmap *next;
	int id;
	char *name;
};
/* Null with errno set when the file cannot be read or names nothing. */
struct korvan_lmap *korvan_lmap_init(const char *path);
const char *korvan_lmap_id2name(const struct korvan_lmap *map, int id);
/* The id of a name, or -1. */
int korvan_lmap_name2id(const struct korvan_lmap *map, const char *name);

/* A blank, then 0x%x and /0x%x unless mask is all ones; or a name. */
void korvan_print_val_mask(unsigned int value, unsigned int mask, const struct korvan_lmap *map);
/* Reads call->arg as value[/mask] (names through map); no return on error. */
void korvan_parse_val_mask(struct kv_option_call *call, unsigned int *value, unsigned int *mask,
			   const struct korvan_lmap *map);

/* Colon hex, no blank; the mask is written after "/" unless all ones. */
void korvan_print_mac(const unsigned char *mac);
void korvan_print_mac_and_mask(const unsigned char *mac, const unsigned char *mask);
/* "xx:xx:xx:xx:xx:xx[/mask]"; 0 if good, -1 otherwise. */
int korvan_parse_mac_and_mask(const char *text, void *mac, void *mask);

struct korvan_ethertypeent {
	const char *e_name;
	int e_ethertype;
};
const struct korvan_ethertypeent *korvan_getethertypebyname(const char *name);

#define KV_IFNAMSIZ 16
/* Interface name with an optional trailing "+" wildcard; no return on error. */
void korvan_parse_interface(const char *text, char *name, unsigned char *mask);

/* Zero-filled memory from the C allocator; does not return without it. */
void *korvan_calloc(size_t count, size_t size);

void kv_xlate_add(struct kv_xlate_buffer *xl, const char *format, ...) __attribute__((format(printf, 2, 3)));

/*
 * status KV_PARAM_BAD_VALUE: reports
 * '<extension>: Bad value for "<option>" option: "<text>"' and exits with 2.
 */
void korvan_param_act(unsigned int status, const char *extension, const char *option, const char *text)
	__attribute__((noreturn));

#ifdef __cplusplus
} /* extern "C" */
#endif

/* ---- Pinned layouts ------------------------------------------------------ */

#ifdef __cplusplus
#define KV_STATIC_ASSERT static_assert
#else
#define KV_STATIC_ASSERT _Static_assert
#endif

KV_STATIC_ASSERT(sizeof(struct kv_blob) == KV_BLOB_HEADER_SIZE, "blob header is 32 bytes");
KV_STATIC_ASSERT(offsetof(struct kv_blob, blob_size) == 0, "blob_size at 0");
KV_STATIC_ASSERT(offsetof(struct kv_blob, name) == 2, "name at 2");
KV_STATIC_ASSERT(offsetof(struct kv_blob, revision) == 31, "revision at 31");

KV_STATIC_ASSERT(offsetof(struct kv_option_entry, name) == 0, "entry layout");
KV_STATIC_ASSERT(offsetof(struct kv_option_entry, type) == 8, "entry layout");
KV_STATIC_ASSERT(offsetof(struct kv_option_entry, id) == 12, "entry layout");
KV_STATIC_ASSERT(offsetof(struct kv_option_entry, excludes) == 16, "entry layout");
KV_STATIC_ASSERT(offsetof(struct kv_option_entry, requires_) == 20, "entry layout");
KV_STATIC_ASSERT(offsetof(struct kv_option_entry, flags) == 24, "entry layout");
KV_STATIC_ASSERT(offsetof(struct kv_option_entry, store_offset) == 28, "entry layout");
KV_STATIC_ASSERT(offsetof(struct kv_option_entry, store_size) == 32, "entry layout");
KV_STATIC_ASSERT(offsetof(struct kv_option_entry, min) == 40, "entry layout");
KV_STATIC_ASSERT(offsetof(struct kv_option_entry, max) == 44, "entry layout");
KV_STATIC_ASSERT(sizeof(struct kv_option_entry) == 48, "entry layout");

KV_STATIC_ASSERT(sizeof(union kv_inet_addr) == 16, "address is 16 bytes");
KV_STATIC_ASSERT(offsetof(union kv_option_value, host.mask) == 16, "value layout");
KV_STATIC_ASSERT(offsetof(union kv_option_value, host.prefix_len) == 32, "value layout");

KV_STATIC_ASSERT(offsetof(struct kv_option_call, arg) == 0, "call layout");
KV_STATIC_ASSERT(offsetof(struct kv_option_call, extension_name) == 8, "call layout");
KV_STATIC_ASSERT(offsetof(struct kv_option_call, entry) == 16, "call layout");
KV_STATIC_ASSERT(offsetof(struct kv_option_call, payload) == 24, "call layout");
KV_STATIC_ASSERT(offsetof(struct kv_option_call, seen) == 32, "call layout");
KV_STATIC_ASSERT(offsetof(struct kv_option_call, invert) == 36, "call layout");
KV_STATIC_ASSERT(offsetof(struct kv_option_call, value_count) == 37, "call layout");
KV_STATIC_ASSERT(offsetof(struct kv_option_call, value) == 40, "call layout");
KV_STATIC_ASSERT(offsetof(struct kv_option_call, blob) == 80, "call layout");
KV_STATIC_ASSERT(offsetof(struct kv_option_call, entry_context) == 88, "call layout");
KV_STATIC_ASSERT(offsetof(struct kv_option_call, user_data) == 96, "call layout");

KV_STATIC_ASSERT(offsetof(struct kv_final_check_call, extension_name) == 0, "final-check layout");
KV_STATIC_ASSERT(offsetof(struct kv_final_check_call, payload) == 8, "final-check layout");
KV_STATIC_ASSERT(offsetof(struct kv_final_check_call, user_data) == 16, "final-check layout");
KV_STATIC_ASSERT(offsetof(struct kv_final_check_call, seen) == 24, "final-check layout");

KV_STATIC_ASSERT(offsetof(struct kv_xlate_params, entry_context) == 0, "xlate layout");
KV_STATIC_ASSERT(offsetof(struct kv_xlate_params, blob) == 8, "xlate layout");
KV_STATIC_ASSERT(offsetof(struct kv_xlate_params, numeric) == 16, "xlate layout");
KV_STATIC_ASSERT(offsetof(struct kv_xlate_params, escape_quotes) == 20, "xlate layout");

/* Record fields 1-22 in order; both kinds agree up to the host fields. */
#define KV_RECORD_LAYOUT_ASSERTS(T)                                                   \
	KV_STATIC_ASSERT(offsetof(struct T, abi_version) == 0, #T " layout");         \
	KV_STATIC_ASSERT(offsetof(struct T, next) == 8, #T " layout");                \
	KV_STATIC_ASSERT(offsetof(struct T, name) == 16, #T " layout");               \
	KV_STATIC_ASSERT(offsetof(struct T, kernel_name) == 24, #T " layout");        \
	KV_STATIC_ASSERT(offsetof(struct T, revision) == 32, #T " layout");           \
	KV_STATIC_ASSERT(offsetof(struct T, record_flags) == 33, #T " layout");       \
	KV_STATIC_ASSERT(offsetof(struct T, family) == 34, #T " layout");             \
	KV_STATIC_ASSERT(offsetof(struct T, payload_size) == 40, #T " layout");       \
	KV_STATIC_ASSERT(offsetof(struct T, compare_size) == 48, #T " layout");       \
	KV_STATIC_ASSERT(offsetof(struct T, help) == 56, #T " layout");               \
	KV_STATIC_ASSERT(offsetof(struct T, init) == 64, #T " layout");               \
	KV_STATIC_ASSERT(offsetof(struct T, parse_legacy) == 72, #T " layout");       \
	KV_STATIC_ASSERT(offsetof(struct T, final_check_legacy) == 80, #T " layout"); \
	KV_STATIC_ASSERT(offsetof(struct T, print) == 88, #T " layout");              \
	KV_STATIC_ASSERT(offsetof(struct T, save) == 96, #T " layout");               \
	KV_STATIC_ASSERT(offsetof(struct T, alias) == 104, #T " layout");             \
	KV_STATIC_ASSERT(offsetof(struct T, legacy_options) == 112, #T " layout");    \
	KV_STATIC_ASSERT(offsetof(struct T, parse) == 120, #T " layout");             \
	KV_STATIC_ASSERT(offsetof(struct T, final_check) == 128, #T " layout");       \
	KV_STATIC_ASSERT(offsetof(struct T, options) == 136, #T " layout");           \
	KV_STATIC_ASSERT(offsetof(struct T, translate) == 144, #T " layout");         \
	KV_STATIC_ASSERT(offsetof(struct T, user_data_size) == 152, #T " layout");    \
	KV_STATIC_ASSERT(offsetof(struct T, host) == 160, #T " layout");

KV_RECORD_LAYOUT_ASSERTS(kv_match)
KV_RECORD_LAYOUT_ASSERTS(kv_target)
KV_STATIC_ASSERT(sizeof(struct kv_target) > sizeof(struct kv_match),
		 "a target carries one more host field than a match");

#endif /* KORVAN_FRAME_KORVAN_H */
