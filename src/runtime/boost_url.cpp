// Boost.URL ships as a compiled library upstream but Debian 12's 1.81 packages only the
// headers; its implementation is compiled once here for the whole program.
#include <boost/url/src.hpp>
