#pragma once
#include <utility>

namespace velmora {

// Stores `value` in `field` and emits `changed` on `object` only when they differ; answers whether
// it did. The one form of the set-and-notify step of the app's observable objects:
//     setIfChanged(selection_, d, this, &AppState::selectionChanged);
template <class T, class U, class Object>
bool setIfChanged(T& field, U&& value, Object* object, void (Object::*changed)()) {
    if (field == value) return false;
    field = std::forward<U>(value);
    (object->*changed)();
    return true;
}

} // namespace velmora
