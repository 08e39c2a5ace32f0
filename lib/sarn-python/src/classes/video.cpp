// Video: the AXI matrix packer subdevice and the V4L2 devices it lists.

#include "class_support.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace sarn::python {

template <>
const char* const Class<Video>::name = "Video";

namespace {

// Brackets a comma-separated list: {"video0", "video1"} gives "[video0, video1]", and an empty
// vector gives "[]".
std::string join(const std::vector<std::string>& names) { return fmt::format("[{}]", fmt::join(names, ", ")); }

// Checks for an empty list and throws std::logic_error with this message rather than reading
// front() of it.
const std::string& first_video_dev(const Video& video) {
    if (video.video_devs.empty()) throw std::logic_error("video record without a video device");
    return video.video_devs.front();
}

// Builds a fresh Python list of str; on the first failed str or append it returns NULL at once,
// and the remaining names are not tried.
PyObject* list_of(const std::vector<std::string>& names) {
    Ref list(PyList_New(0));
    if (!list) return nullptr;
    for (const auto& name : names) {
        Ref item(text(name));
        if (!item || PyList_Append(list.get(), item.get()) < 0) return nullptr;
    }
    return list.release();
}

PyObject* video_path(PyObject* self, void*) {
    return shared<Video>(self, [](Video& video) { return path_text(video.path); });
}
// Only the first entry of video_devs is exposed here; the whole list appears in str().
PyObject* video_dev(PyObject* self, void*) {
    return shared<Video>(self, [](Video& video) { return text(first_video_dev(video)); });
}
// A new list is made on each read, so changing it in Python leaves the record's vector as it was.
PyObject* video_subdevs(PyObject* self, void*) {
    return shared<Video>(self, [](Video& video) { return list_of(video.video_subdevs); });
}
PyObject* video_str(PyObject* self) {
    return shared<Video>(self, [](Video& video) { return text(video_text(video)); });
}

}  // namespace

// Also used by VX731x's str(): devs {video0} and subdevs {a, b} give "Video device: [video0] - Sub
// devices: [a, b]".
std::string video_text(const Video& video) {
    return "Video device: " + join(video.video_devs) + " - Sub devices: " + join(video.video_subdevs);
}

template <>
PyTypeObject* Class<Video>::build() {
    static PyGetSetDef getset[] = {
        {"path", &video_path, nullptr, kSysPathDoc, nullptr},
        {"video_dev", &video_dev, nullptr, "", nullptr},
        {"video_subdevs", &video_subdevs, nullptr, "", nullptr},
        {nullptr, nullptr, nullptr, nullptr, nullptr},
    };
    // Of the three classes here, this is the only one that passes a docstring to
    // SARN_COMMON_SLOTS.
    static PyType_Slot slots[] = {
        SARN_COMMON_SLOTS(Video, "Representation for AXI matrix packer subdevice, which lists all the V4L2 devices."),
        {Py_tp_getset, getset},
        {Py_tp_str, reinterpret_cast<void*>(&video_str)},
        {0, nullptr},
    };
    return build_type<Video>("builtins.Video", slots);
}

}  // namespace sarn::python
