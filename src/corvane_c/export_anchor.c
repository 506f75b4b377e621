/* The shared library's own translation unit; the exported C functions live beside it. */
typedef int corvane_export_anchor_unused;
