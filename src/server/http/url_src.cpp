// Boost.URL's compiled part, in exactly one translation unit.
#include <boost/url/src.hpp>
