#pragma once
// The content type of a file by its extension, as the worker serves it and as publishing stores
// it where the storage serves what it was told (S3).
#include <string_view>

// Case-insensitive; no charset parameter on purpose: exported pages may declare a legacy encoding
// themselves, and a header charset would override it.
std::string_view content_type_for(std::string_view file_name);
