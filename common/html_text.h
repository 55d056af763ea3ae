#pragma once
// Text as an export's HTML writes it, read as a person reads it: character references decoded,
// runs of blanks one blank. For titles, addresses and what a widget says.
#include <string>
#include <string_view>

// The character references that exports use (&amp; &lt; &gt; &quot; &apos; &nbsp; &#…; &#x…;).
std::string decode_entities(std::string_view text);

// Runs of blanks made one space, none at either end.
std::string collapse_blanks(std::string_view text);
