// The fuzz build uses libc++, and the installed Boost libraries are built against libstdc++, so
// the Boost library the server code needs is compiled here, header-only, instead of linked.
#include <boost/json/src.hpp>
