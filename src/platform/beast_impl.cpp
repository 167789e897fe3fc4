// Beast is compiled once, here, instead of in every translation unit that uses it.
#include <boost/beast/src.hpp>
