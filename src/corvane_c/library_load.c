/* Compiled into the shared library alone: log output on request, when the library is loaded. */
void corvane_capi_log_from_environment(void);

__attribute__((constructor)) static void corvane_on_load(void) { corvane_capi_log_from_environment(); }
