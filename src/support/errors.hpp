// The one way a C++ exception becomes a Python error in the package. Every place where
// C++ code returns to the interpreter (a C slot, a method body, a direct call) catches
// with `catch (...)` and calls translate_exception(); guarded() (interop.hpp) does both.
// Calls through pybind11's dispatch reach it through install_exception_translator().
#pragma once

#include "support/cpython_compat.hpp"

#include <pybind11/pybind11.h>

namespace vsg {

// Sets the Python error for the C++ exception being handled (call it inside a catch
// block) and returns null, so that a C slot can `return translate_exception();`:
// - py::error_already_set: its Python error, restored as it is;
// - py::cast_error (a value C++ code could not take as the type it reads): TypeError;
// - pybind11's builtin_exception kinds (py::type_error, py::value_error, ...): their
//   Python kinds;
// - std::bad_alloc: MemoryError;
// - std::out_of_range: IndexError; std::overflow_error: OverflowError;
//   std::invalid_argument, std::length_error, std::domain_error, std::range_error: ValueError
//   (each with its what(), as pybind11 maps them);
// - any other std::exception: RuntimeError with its what();
// - anything else: SystemError.
// An error already pending is never dropped: it becomes the context of the new one, except
// an exception that is not an Exception (KeyboardInterrupt, SystemExit) and a MemoryError,
// which stay the error raised, with the new one as their context, so that an interrupt or a
// failed allocation reaches the script as such.
PyObject *translate_exception() noexcept;

// Makes translate_exception() the translator of pybind11's dispatch for this module, so that
// a method bound through pybind11 raises what a direct call raises. Called once at import.
void install_exception_translator();

}  // namespace vsg
