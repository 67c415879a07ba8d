// Reference-counted objects of the portability layer.
#include <vesper/vesper.h>

#include <atomic>
#include <cstdlib>

// When true, counts change atomically, otherwise with plain arithmetic.
bool vesper_uses_threads = false;

namespace {

// Returns the new count: fetch_add yields the old one, so delta is added again (2 with delta -1
// gives 1).
int32_t add_reference(vesper_object_t *obj, int32_t delta)
{
    if (vesper_uses_threads)
        return std::atomic_ref<int32_t>(obj->obj_reference_count).fetch_add(delta) + delta;
    obj->obj_reference_count += delta;
    return obj->obj_reference_count;
}

} // namespace

extern "C" vesper_object_t *vesper_obj_new(const vesper_class_t *cls)
{
    if (!cls || cls->cls_sizeof < sizeof(vesper_object_t))
        return nullptr;
    // calloc zeroes the class's own fields beyond the header.
    auto *obj = static_cast<vesper_object_t *>(std::calloc(1, cls->cls_sizeof));
    if (!obj)
        return nullptr;
    obj->obj_class = cls;
    obj->obj_reference_count = 1;
    return obj;
}

extern "C" void vesper_obj_retain(vesper_object_t *obj)
{
    if (obj)
        add_reference(obj, 1);
}

extern "C" bool vesper_obj_release(vesper_object_t *obj)
{
    // True only when the object is destroyed: the count reached zero or below, the destructor ran
    // and the memory was freed.
    if (!obj || add_reference(obj, -1) > 0)
        return false;
    if (obj->obj_class->cls_destruct)
        obj->obj_class->cls_destruct(obj);
    std::free(obj);
    return true;
}
