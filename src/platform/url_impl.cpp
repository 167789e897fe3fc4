// Boost.URL is compiled once, here, instead of linking a separate library.
#include <boost/url/src.hpp>
