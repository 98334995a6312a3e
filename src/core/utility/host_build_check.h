#pragma once

// Refuses, at compile time, a host built in a way the library cannot serve. Every installed header includes it,
// itself or through the headers it includes, so that whichever header a host includes first refuses such a build.

// libstdc++'s debug mode gives the standard containers another layout, and the library, built without it, passes them
// in its interface: a host built with it would crash at its first call.
#if defined(_GLIBCXX_DEBUG)
#error "libMerixCore is built without _GLIBCXX_DEBUG: build the host without it (_GLIBCXX_ASSERTIONS keeps the checks)"
#endif
