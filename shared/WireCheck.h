#pragma once
#include <vector>

#include <nlohmann/json.hpp>

namespace velmora::wire {

// Whether `values` is an array holding one value of each of `types`, in order, as `one` judges a
// single value against its type.
template <class Type, class One>
bool conformsEach(const std::vector<Type>& types, const nlohmann::json& values, One one) {
    if (!values.is_array() || values.size() != types.size()) return false;
    for (size_t i = 0; i < types.size(); ++i)
        if (!one(types[i], values[i])) return false;
    return true;
}

} // namespace velmora::wire
