// C++ access to the conversions and checks of velmarin_sequence_generator.hardware.hardware.
// Each call behaves as the Python call written beside it: the method is looked up on the
// object, and its C++ body runs directly where the lookup finds the module's own.
#pragma once

#include <pybind11/pybind11.h>

#include "support/scalar_math.hpp"

namespace vsg {

namespace py = pybind11;

enum class Quantity { amp, freq, phase, time };

// hw.to_amp / to_freq / to_phase (value, unit=unit), and hw.to_time (value=value,
// unit=unit) with both by keyword.
py::object hardware_to_machine(Quantity q, py::handle hw, py::handle value, py::handle unit);

// hardware_to_machine of a value that computes as the number `x` (a numpy kind), where the
// fused pass answers it; else null, with nothing run or changed.
py::object hardware_to_machine_number(Quantity q, py::handle hw, const scalar_math::Num &x, py::handle unit);

// hw.from_amp / from_freq / from_phase / from_time (value, unit).
py::object hardware_from_machine(Quantity q, py::handle hw, py::handle value, py::handle unit);

// hw.<method>(value, unit) for the value checks (`method` one of the interned names
// "check_amp", "check_freq", "check_phase"), and hw.check_time(value, unit, edge=True).
void hardware_check(py::handle hw, py::handle method, py::handle value, py::handle unit);
void hardware_check_time_edge(py::handle hw, py::handle value, py::handle unit);

// hw.check_time(value, unit, edge=True) of the parameter `time`, then hw.<method>(value,
// unit) of each of `checks` in order, each value and unit read (`value_of`, `unit_of`) at
// its check. What hw's lookups find is read again only after a check that may have run
// code other than this module's own: for parameters whose reading runs no code.
struct ValueCheck {
    py::handle method, param;
};
void hardware_checks(py::handle hw, py::handle time, std::initializer_list<ValueCheck> checks,
                     py::object (*value_of)(py::handle), py::object (*unit_of)(py::handle));

// The inclusive range of the machine word of an amplitude, frequency or phase.
struct WordRange {
    double lo, hi;
};
WordRange word_range(Quantity q);

// The conversions' ValueError for an amplitude or frequency `value` (in `unit`) whose word
// does not fit, with the word's limits in `unit` by the step constant of `hw`.
[[noreturn]] void refuse_word(Quantity q, py::handle value, py::handle unit, py::handle hw);

// The sentence a refused unit's message ends with: the units of `group` (a UnitType
// tuple) that a `quantity` ("frequency", "voltage", ...) takes, as a script writes them:
// " A frequency takes Units.GHz, Units.MHz, Units.kHz or Units.Hz."
py::str units_taken(py::handle group, const char *quantity);

// Refuses (TypeError) a unit given as text (`Freq(110, "MHz")`), before the membership
// test: `first_words` and the text, the unit of `group` it names (where one does) and
// units_taken. Anything else passes.
void refuse_unit_text(py::handle group, const char *quantity, const char *first_words, py::handle unit);

}  // namespace vsg
