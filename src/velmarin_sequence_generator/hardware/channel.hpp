// C++ access to `ChannelMask` of velmarin_sequence_generator.hardware.channel (a plain class
// whose one slot `_channels` holds a set), without Python calls where that gives the same
// objects. The channel module is imported on first use.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

namespace vsg {

namespace py = pybind11;

// The ChannelMask class.
py::handle channel_mask_class();

// isinstance(obj, ChannelMask): subclasses count.
bool is_channel_mask(py::handle obj);

// Refuses (TypeError) an argument that is no channel mask: anything that is neither a
// ChannelMask nor an object holding channels of its own (`_channels`, which the paths
// that read masks take) is refused naming the argument (`where`, "Sequence argument
// 'ch_mask'") and the value given. `single`: an event's mask of one channel.
void require_channel_mask(py::handle value, const std::string &where, bool single = false);

// ChannelMask(channels): a new mask with a new set of the members of the iterable.
py::object make_channel_mask(py::handle channels);

// ChannelMask([channel]): the single-channel mask of one channel number.
py::object single_channel_mask(py::handle channel);

// mask._channels: the mask's own set (not a copy). Objects that are not masks are
// read by attribute, so they raise Python's AttributeError.
py::object channel_mask_channels(py::handle mask);

// mask.is_single_channel(): read from the mask's set when the mask is exactly a
// ChannelMask whose class still has the module's own method, else the method called.
bool channel_mask_is_single(py::handle mask);

}  // namespace vsg
