#pragma once

#include <cstddef>
#include <string_view>

// Locating the raw text of a member inside a JSON line, for the one member (a message's
// payload) that is kept as text rather than decoded. Stateless; any thread.
namespace pluginhost {

// The raw text of the value of member `index` of the object that forms text, which has
// `count` members, without the blanks around it. text must already be known to be one
// well-formed JSON value (a parse succeeded on it or on its NormaliseJSON form, which has the
// same structure); never reads outside it.
bool RawMemberValue(std::string_view text, std::size_t index, std::size_t count,
                    std::string_view& value);

}  // namespace pluginhost
