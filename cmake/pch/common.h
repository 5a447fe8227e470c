// Precompiled for every C++ target of the tree (cmake/ZelPch.cmake): Asio,
// which about half the translation units include and which takes 2 to 3 s
// of each one's compile at -O0. Nothing else belongs here: a bigger header
// costs every unit more to load than it saves (measured with nlohmann's
// JSON, GoogleTest and the standard headers added: a file that includes
// none of them took 5 s instead of 1), and a header whose meaning a
// target's own definitions change would silently be parsed again there.
#pragma once

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
