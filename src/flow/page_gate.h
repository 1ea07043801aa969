// Cheap substring tests that keep most legitimate pages away from the lexer.
#pragma once

#include <initializer_list>
#include <string_view>

namespace qx::flow::page {

// Case-insensitive search for an ASCII needle given in lower case.
bool ContainsNoCase(std::string_view hay, std::string_view lower_needle);
bool ContainsAnyNoCase(std::string_view hay, std::initializer_list<std::string_view> lower_needles);
bool ContainsAny(std::string_view hay, std::initializer_list<std::string_view> needles);
// Whether the word (lower case) occurs as a call of its own, not as a member
// (".Execute" of a connection) and not as the head of a longer name.
bool ContainsFreeWordNoCase(std::string_view hay, std::string_view lower_word);

}  // namespace qx::flow::page
