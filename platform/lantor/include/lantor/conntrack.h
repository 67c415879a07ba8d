/*
 * lantor/conntrack.h - connection-tracking label names
 * (liblantor_conntrack.so.3).
 *
 * A connection carries up to LTCT_LABEL_BITS labels, each one bit.  The
 * label file gives bits their names so that rules can name them.
 *
 * Label file format, one label per line:
 *
 *     # comment lines start with '#'; blank lines are ignored
 *     0   vpn
 *     1   quarantine      # a comment may also follow the name
 *     1   isolated        # a second name for bit 1
 *
 *   - the bit number, decimal, 0 to LTCT_LABEL_BITS - 1;
 *   - blanks, then the name: 1 to LTCT_LABEL_NAME_MAX characters, a letter
 *     or '_' first, then letters, digits and "_.:+-".  A name therefore never
 *     reads as a number, and it needs no quoting inside double quotes;
 *   - nothing else on the line but blanks and an optional '#' comment.
 *
 * A line that breaks these rules is ignored with a warning on standard
 * error naming the file and the line; so is a name that an earlier line has
 * already given (a name stands for one bit).  A bit may have several names;
 * the first one is its name when a bit is looked up.
 *
 * The default label file is LTCT_DEFAULT_LABEL_FILE; the environment
 * variable LTCT_LABEL_FILE_ENV, when set and not empty, names another one
 * (tests use it so that they never read the machine's own file).
 *
 * Maps are read once and never change.  The library keeps every map it
 * hands out until the process ends; there is no release operation.
 */
#ifndef LANTOR_CONNTRACK_H
#define LANTOR_CONNTRACK_H

#ifdef __cplusplus
extern "C" {
#endif

#define LTCT_LABEL_BITS 128
#define LTCT_LABEL_NAME_MAX 63
#define LTCT_DEFAULT_LABEL_FILE "/etc/lantor/connlabel.conf"
#define LTCT_LABEL_FILE_ENV "LANTOR_CONNLABEL_FILE"

struct ltct_labelmap;

/* The path of the default label file (the environment override, if set). */
const char *ltct_labels_get_path(void);

/*
 * Reads a label file: path, or the default file when path is null.
 * Null when the file cannot be read (errno tells why, non-zero) or names no
 * label (errno 0).
 */
struct ltct_labelmap *ltct_labelmap_new(const char *path);

/* The bit of a name (case-sensitive), or -1 when the map does not name it. */
int ltct_labelmap_get_bit(const struct ltct_labelmap *map, const char *name);

/* The first name of a bit, or null when the bit has none. */
const char *ltct_labelmap_get_name(const struct ltct_labelmap *map,
                                   unsigned int bit);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* LANTOR_CONNTRACK_H */
