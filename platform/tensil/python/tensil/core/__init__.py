"""Native core of tensil; ``_multiarray_umath`` publishes the C interface."""
