/*
 * output_check.h - the keymap tools' last word on their output: output lost
 * to a full disk or a closed pipe must not look like success.
 */
#ifndef WEAVECLI_OUTPUT_CHECK_H
#define WEAVECLI_OUTPUT_CHECK_H

#include <errno.h>
#include <stdio.h>
#include <string.h>

/* Flushes standard output; when that fails, reports it and turns a status
 * of 0 into 1. */
static inline int check_output(int status)
{
    errno = 0;
    if (fflush(stdout) != 0 || ferror(stdout)) {
        if (errno != 0)
            fprintf(stderr, "Failed to write the output: %s\n", strerror(errno));
        else
            fprintf(stderr, "Failed to write the output\n");
        if (status == 0)
            status = 1;
    }
    return status;
}

#endif
