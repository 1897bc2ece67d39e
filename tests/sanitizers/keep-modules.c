/* Preloaded into the processes of the sanitizer test run: shared objects are
 * never unloaded, so a leak found at exit is still reported with the name of
 * the library it came from (plugins are otherwise gone by then and show as
 * "unknown module", which no suppression can name). */
int dlclose(void* handle)
{
    (void)handle;
    return 0;
}
