/* vesper: the portability layer under the quill run-time environment.
 *
 * It provides the reference-counted object system every quill object is
 * built on, the numbered output streams and the process-wide threading flag.
 */
#ifndef VESPER_VESPER_H
#define VESPER_VESPER_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct vesper_object vesper_object_t;

/* Describes one kind of object: its size and how to tear it down. */
typedef struct vesper_class {
    const char *cls_name;
    size_t cls_sizeof;
    void (*cls_destruct)(vesper_object_t *obj); /* may be null */
} vesper_class_t;

/* The header at the start of every object. */
struct vesper_object {
    const vesper_class_t *obj_class;
    int32_t obj_reference_count;
};

/* True when the libraries run threads of their own; reference counts must
 * then be changed atomically. */
extern bool vesper_uses_threads;

/* Allocates a zero-filled object of the class with one reference; null when
 * memory is short. */
vesper_object_t *vesper_obj_new(const vesper_class_t *cls);
/* Adds a reference. */
void vesper_obj_retain(vesper_object_t *obj);
/* Drops a reference and destroys the object with the last one. Returns true
 * when the object was destroyed. */
bool vesper_obj_release(vesper_object_t *obj);

/* Writes one formatted message on an output stream. Stream 0 is standard
 * error, stream 1 standard output; the message is ended with a newline if it
 * lacks one and goes out in one write. Returns the bytes written or -1. */
int vesper_output(int stream, const char *format, ...) __attribute__((format(printf, 2, 3)));

#ifdef __cplusplus
}
#endif

#endif
