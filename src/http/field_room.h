// Header fields parsed into the room of an earlier message's: a connection whose peer sends
// the same fields each time then allocates nothing for them. Internal to this module.
// Thread contract: none of its own; the fields belong to the parser that fills them.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace app_lib::http::detail {

// Adds a field after the first `count` (then counts it), into the strings of a kept field
// where there is one. The fields past `count` are left over from the earlier message: the
// parser cuts them off (resize(count)) once the head is whole.
template <class Fields>
void put_field(Fields& fields, std::size_t& count, std::string_view name, std::string_view value) {
  if (count < fields.size()) {
    // Mostly the very same name and value as last time: a comparison is cheaper than a copy.
    auto& [kept_name, kept_value] = fields[count];
    if (kept_name != name) kept_name.assign(name);
    if (kept_value != value) kept_value.assign(value);
  } else {
    fields.push_back({std::string(name), std::string(value)});
  }
  ++count;
}

// The memory a list of fields holds.
template <class Fields>
std::size_t field_room(const Fields& fields) {
  std::size_t room = fields.capacity() * sizeof(typename Fields::value_type);
  for (const auto& [name, value] : fields) room += name.capacity() + value.capacity();
  return room;
}

}  // namespace app_lib::http::detail
