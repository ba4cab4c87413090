// Preloaded by the AddressSanitizer job: dlclose() leaves every library
// loaded. LeakSanitizer reads a leak's stack when the process ends; by then
// Qt has unloaded its plugins and the libraries they brought in, so frames in
// them name no module and the suppressions for those libraries cannot match.
extern "C" int dlclose(void * /*handle*/)
{
    return 0;
}
