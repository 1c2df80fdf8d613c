// The fuzz build uses libc++, and the installed Boost libraries are built against libstdc++, so
// the Boost libraries the server code needs are compiled here, header-only, instead of linked.
#include <boost/json/src.hpp>
#include <boost/url/src.hpp>
