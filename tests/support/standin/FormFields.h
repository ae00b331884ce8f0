#pragma once

#include <string>
#include <vector>

#include "tests/support/standin/HttpServer.h"

namespace kestrin::standin {

// The first value of the form field `name`, or "(none)" without one.
inline std::string formField(const HeaderList& form, const std::string& name)
{
    for (const auto& [key, value] : form)
        if (key == name)
            return value;
    return "(none)";
}

// The form's field names in order.
inline std::vector<std::string> formFieldNames(const HeaderList& form)
{
    std::vector<std::string> names;
    for (const auto& field : form)
        names.push_back(field.first);
    return names;
}

} // namespace kestrin::standin
