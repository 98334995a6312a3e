// A shared library without the plug-in entry function.

extern "C" int merixTestLibraryWithoutEntry()
{
    return 1;
}
