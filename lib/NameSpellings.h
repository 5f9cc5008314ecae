// The other spellings of a name in composed form: the names that differ
// from it byte for byte but compose to it (an accent written as a letter
// and a combining mark, marks in another order, a singleton such as the
// Kelvin sign for "K"). Linux keeps every spelling as its own entry, so
// whether a directory holds another spelling of a name is asked of the
// file system spelling by spelling: a handful of lookups instead of reading
// and converting the whole directory for each name, which made a folder of
// many accented names cost in the square of its size.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

// Lookups one name may cost before reading its directory is the better way.
constexpr size_t kMaxSpellingLookups = 64;

// Every other spelling of |composed| that fits a file name goes to
// |spellings|. A name that is not valid UTF-8 in composed form has none.
// False (|spellings| incomplete) when there are more than |limit|, or
// more ways to try than a name fit for lookups has.
bool ListOtherSpellings(std::string_view composed, size_t limit, std::vector<std::string>& spellings);

// The other spellings of |composed| that name an entry of the directory
// |dir_fd| (of any kind, links not followed) go to |present|. False when
// that cannot be told by lookups (more than kMaxSpellingLookups spellings,
// a lookup failed for another reason than absence): the caller reads the
// directory instead.
bool FindOtherSpellings(int dir_fd, std::string_view composed, std::vector<std::string>& present);
