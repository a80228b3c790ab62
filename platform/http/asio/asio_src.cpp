// Asio, its TLS layer and Beast compiled once for the whole program. Every
// target that includes their headers links this library and inherits its
// separate-compilation definitions, so all translation units agree.
#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>
