// Raising error values, argument notes and argument conversions.
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <string>
#include <string_view>

#include "tensor/api/binding.hpp"

namespace norva::api {

PyObject* internal_error_type() {
  static PyObject* const type = PyErr_NewExceptionWithDoc(
      "norva.InternalError", "A broken internal invariant of the tensor engine. Please report it.",
      PyExc_BaseException, nullptr);
  return type;
}

PyObject* raise(const Error& e) {
  PyObject* type = nullptr;
  switch (e.kind) {
    case ErrorKind::Value:
      type = PyExc_ValueError;
      break;
    case ErrorKind::Type:
      type = PyExc_TypeError;
      break;
    case ErrorKind::Runtime:
      type = PyExc_RuntimeError;
      break;
    case ErrorKind::Index:
      type = PyExc_IndexError;
      break;
    case ErrorKind::Overflow:
      type = PyExc_OverflowError;
      break;
    case ErrorKind::Memory:
      PyErr_NoMemory();
      return nullptr;
    case ErrorKind::Internal:
      type = internal_error_type();
      break;
    case ErrorKind::Python:
      if (!PyErr_Occurred())
        PyErr_SetString(internal_error_type(), "error reported without an exception");
      return nullptr;
  }
  PyErr_SetString(type, e.message.c_str());
  return nullptr;
}

void add_arg_note(const char* name) {
  PyRef note = PyRef::steal(PyUnicode_FromFormat("while processing '%s'", name));
  if (!note) return;
#if PY_VERSION_HEX >= 0x030C0000
  PyRef exc = PyRef::steal(PyErr_GetRaisedException());
  if (!exc) return;
  PyRef r = PyRef::steal(PyObject_CallMethod(exc.get(), "add_note", "O", note.get()));
  if (!r) return;  // the new exception replaces the old one
  PyErr_SetRaisedException(exc.release());
#else
  PyObject *t, *v, *tb;
  PyErr_Fetch(&t, &v, &tb);
  PyErr_NormalizeException(&t, &v, &tb);
  if (tb) PyException_SetTraceback(v, tb);
  PyRef type = PyRef::steal(t), value = PyRef::steal(v), trace = PyRef::steal(tb);
  if (!value) return;
  PyRef r = PyRef::steal(PyObject_CallMethod(value.get(), "add_note", "O", note.get()));
  if (!r) return;
  PyErr_Restore(type.release(), value.release(), trace.release());
#endif
}

namespace {

// A name of bind_args is a keyword, or a keyword and its alias separated by '|' ("axis|dim").
// Whether `key` is the name's keyword (0), its alias (1), or neither (-1).
int match_name(PyObject* key, const char* name) {
  const char* bar = std::strchr(name, '|');
  if (!bar) return PyUnicode_CompareWithASCIIString(key, name) == 0 ? 0 : -1;
  Py_ssize_t len = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(key, &len);
  if (!utf8) {
    PyErr_Clear();  // a keyword that cannot be encoded matches no ASCII name
    return -1;
  }
  auto n = static_cast<std::size_t>(len);
  if (n == static_cast<std::size_t>(bar - name) && std::memcmp(utf8, name, n) == 0) return 0;
  if (std::strcmp(utf8, bar + 1) == 0 && std::strlen(bar + 1) == n) return 1;
  return -1;
}

// The keyword of a name (the part before '|'), for messages.
std::string_view keyword_of(const char* name) {
  const char* bar = std::strchr(name, '|');
  return bar ? std::string_view(name, static_cast<std::size_t>(bar - name))
             : std::string_view(name);
}

}  // namespace

bool bind_args(const char* fname, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
               std::initializer_list<const char*> names, PyObject** out, std::size_t required,
               std::size_t positional) {
  Py_ssize_t n = static_cast<Py_ssize_t>(names.size());
  for (Py_ssize_t i = 0; i < n; ++i) out[i] = nullptr;
  Py_ssize_t max_pos = static_cast<Py_ssize_t>(std::min(names.size(), positional));
  if (nargs > max_pos) {
    PyErr_Format(PyExc_TypeError, "%s() takes %zd %sargument%s but %zd were given", fname, max_pos,
                 max_pos < n ? "positional " : "", max_pos == 1 ? "" : "s", nargs);
    return false;
  }
  for (Py_ssize_t i = 0; i < nargs; ++i) out[i] = args[i];
  // Which spelling filled each slot by keyword (0: the keyword, 1: its alias), to name both in
  // the message when a call gives a value under both spellings.
  bool by_alias[16] = {};
  Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
  for (Py_ssize_t k = 0; k < nkw; ++k) {
    PyObject* key = PyTuple_GET_ITEM(kwnames, k);
    Py_ssize_t idx = 0;
    int spelling = -1;
    for (const char* name : names) {
      spelling = match_name(key, name);
      if (spelling >= 0) break;
      ++idx;
    }
    if (idx == n) {
      PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", fname, key);
      return false;
    }
    if (out[idx]) {
      const char* name = names.begin()[idx];
      if (std::strchr(name, '|') && idx >= nargs && idx < 16 && by_alias[idx] != (spelling == 1)) {
        std::string kw(keyword_of(name));
        PyErr_Format(PyExc_TypeError, "%s() got values for both '%s' and its alias '%s'; pass one",
                     fname, kw.c_str(), std::strchr(name, '|') + 1);
      } else {
        PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%U'", fname, key);
      }
      return false;
    }
    out[idx] = args[nargs + k];
    if (idx < 16) by_alias[idx] = spelling == 1;
  }
  Py_ssize_t idx = 0;
  for (const char* name : names) {
    if (static_cast<std::size_t>(idx) >= required) break;
    if (!out[idx]) {
      std::string kw(keyword_of(name));
      PyErr_Format(PyExc_TypeError, "%s() missing required argument '%s'", fname, kw.c_str());
      return false;
    }
    ++idx;
  }
  return true;
}

std::optional<std::size_t> to_size(PyObject* o, const char* name) {
  PyRef index = PyRef::steal(PyNumber_Index(o));
  if (index) {
    std::size_t v = PyLong_AsSize_t(index.get());
    if (!(v == static_cast<std::size_t>(-1) && PyErr_Occurred())) return v;
    // Negative values report "can't convert negative int to unsigned": an OverflowError.
  }
  add_arg_note(name);
  return std::nullopt;
}

float narrow_to_f32(double d) {
  if (std::isfinite(d) && std::fabs(d) > static_cast<double>(FLT_MAX)) {
    // Half-way between FLT_MAX and 2^128 rounds up (FLT_MAX's last bit is odd).
    const double limit = static_cast<double>(FLT_MAX) + std::ldexp(1.0, 103);
    float big = std::fabs(d) >= limit ? HUGE_VALF : FLT_MAX;
    return d < 0 ? -big : big;
  }
  return static_cast<float>(d);
}

std::optional<float> number_as_f32(PyObject* o) {
  double d;
  if (PyFloat_CheckExact(o)) {
    d = PyFloat_AS_DOUBLE(o);
  } else {
    d = PyFloat_AsDouble(o);
    if (d == -1.0 && PyErr_Occurred()) {
      if (PyErr_ExceptionMatches(PyExc_TypeError)) PyErr_Clear();
      return std::nullopt;
    }
  }
  return narrow_to_f32(d);
}

PyObject* decline_operand() {
  if (PyErr_Occurred()) return nullptr;
  Py_RETURN_NOTIMPLEMENTED;
}

std::optional<float> to_f32(PyObject* o, const char* name) {
  if (is_tensor(o)) {
    // A one-element tensor converts with float(), but an argument that must be a number takes
    // no tensor: the same refusal as for any other non-number.
    PyErr_Format(PyExc_TypeError, "must be real number, not %s", Py_TYPE(o)->tp_name);
    add_arg_note(name);
    return std::nullopt;
  }
  double d = PyFloat_AsDouble(o);
  if (!(d == -1.0 && PyErr_Occurred())) return narrow_to_f32(d);
  add_arg_note(name);
  return std::nullopt;
}

}  // namespace norva::api
