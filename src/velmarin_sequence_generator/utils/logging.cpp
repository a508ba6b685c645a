// velmarin_sequence_generator.utils.logging: the log set-up and a formatter writing a
// fixed-width, optionally coloured level prefix. What a script can change is looked up at
// the time of use, never kept as a C++ copy.
#include "support/interop.hpp"
#include "support/module_globals.hpp"
#include "velmarin_sequence_generator/module_registry.hpp"

namespace vsg {

namespace {

// Level prefixes are padded with blanks to this visible width.
constexpr py::ssize_t kLevelPrefixWidth = 8;

// Annotation of `level_name_colors`: ClassVar[dict[int, Callable[..., str]]].
py::object level_name_colors_annotation(py::handle mod_dict) {
    py::handle builtins = PyEval_GetBuiltins();
    py::object str_type = py::reinterpret_borrow<py::object>(builtins)["str"];
    py::object int_type = py::reinterpret_borrow<py::object>(builtins)["int"];
    py::object dict_type = py::reinterpret_borrow<py::object>(builtins)["dict"];
    // The annotation is built from the module's own `Callable` and `ClassVar`, so this helper must
    // run after the `typing` names are imported into the module; the `str`, `int` and `dict` come
    // from the current builtins.
    py::object callable_t = mod_dict["Callable"][py::make_tuple(py::ellipsis(), str_type)];
    // Gives ClassVar[dict[int, Callable[..., str]]]: a class-level table from level numbers to
    // functions that return a string.
    return mod_dict["ClassVar"][dict_type[py::make_tuple(int_type, callable_t)]];
}

// One entry of `level_name_colors`: level_name -> click.style(str(level_name), fg=<colour>),
// a lambda of the class body.
py::object level_colorizer(py::handle m, ModuleGlobals *g, const char *colour) {
    return make_function(
        m, "<lambda>", "DefaultFormatter.<lambda>",
        [g, colour](py::object level_name) -> py::object {
            // `click` is looked up through `g` on every call, so rebinding the module's `click`
            // changes the styling of later records; `colour` is always a string literal here, so
            // keeping only its pointer stays valid.
            py::object style = g->get("click").attr("style");
            return style(py::str(level_name), py::arg("fg") = colour);
        },
        py::arg("level_name"));
}

}  // namespace

void exec_utils_logging(py::module_ m) {
    // `logging.config` is imported next without being bound, only so that
    // `logging.config.dictConfig` is reachable as an attribute of `logging` when setup_logging
    // runs.
    m.attr("logging") = import("logging");
    import("logging.config");
    m.attr("sys") = import("sys");
    // Binds the function `copy.copy`, not the module, because formatMessage calls the `copy` name
    // directly on each record.
    m.attr("copy") = import("copy").attr("copy");
    from_import(m, "typing", {"Callable", "ClassVar", "Literal"});
    m.attr("click") = import("click");

    py::object mod_dict = m.attr("__dict__");
    // The functions below read module names through `g` at call time, so a script that rebinds a
    // name such as `LOGGING_CONFIG` or `sys` is seen by the next call.
    auto *g = new ModuleGlobals();  // read by the functions of this run (leaked with them)
    g->attach(m);
    py::object logging = m.attr("logging");

    m.attr("logger") = logging.attr("getLogger")(m.attr("__name__"));
    // Read back from the module dict for `package_logger["level"]` below, so the configuration
    // takes the level as it is when this runs.
    m.attr("DEFAULT_LOG_LEVEL") = logging.attr("DEBUG");

    // The configuration applied by setup_logging(); built afresh, owned by the module.
    py::dict default_formatter;
    // dictConfig's "()" key builds the formatter from this dotted path, which only resolves once
    // `DefaultFormatter` is bound to the module further down.
    default_formatter["()"] = "velmarin_sequence_generator.utils.logging.DefaultFormatter";
    // `levelprefix` is the attribute that formatMessage adds to its copy of each record;
    // `%(msecs)03d` pads milliseconds to three digits, e.g. 7 becomes 007.
    default_formatter["fmt"] =
        "%(asctime)s.%(msecs)03d | %(levelprefix)s | %(name)s:%(funcName)s:%(lineno)d - %(message)s";
    default_formatter["datefmt"] = "%Y-%m-%d %H:%M:%S";
    py::dict formatters;
    formatters["default"] = default_formatter;

    py::dict default_handler;
    default_handler["formatter"] = "default";
    default_handler["class"] = "logging.StreamHandler";
    default_handler["stream"] = "ext://sys.stderr";
    py::dict handlers;
    handlers["default"] = default_handler;

    py::dict package_logger;
    py::list package_handlers;
    package_handlers.append("default");
    package_logger["handlers"] = package_handlers;
    package_logger["level"] = mod_dict["DEFAULT_LOG_LEVEL"];
    // With propagation off, records of the package logger do not also reach the root logger's
    // handlers.
    package_logger["propagate"] = false;
    py::dict loggers;
    loggers["velmarin_sequence_generator"] = package_logger;

    py::dict config;
    config["version"] = 1;
    // Keeps loggers made before setup_logging runs, such as this module's own `logger`, enabled.
    config["disable_existing_loggers"] = false;
    config["formatters"] = formatters;
    config["handlers"] = handlers;
    config["loggers"] = loggers;
    m.attr("LOGGING_CONFIG") = config;

    // DefaultFormatter: a logging.Formatter whose records carry `levelprefix`.
    py::dict annotations;
    annotations["level_name_colors"] = level_name_colors_annotation(mod_dict);
    py::dict colors;
    // The keys are level numbers, matched against `record.levelno` in color_level_name, not
    // against level names.
    colors[logging.attr("DEBUG")] = level_colorizer(m, g, "cyan");
    colors[logging.attr("INFO")] = level_colorizer(m, g, "green");
    colors[logging.attr("WARNING")] = level_colorizer(m, g, "yellow");
    colors[logging.attr("ERROR")] = level_colorizer(m, g, "red");
    colors[logging.attr("CRITICAL")] = level_colorizer(m, g, "bright_red");
    py::dict ns;
    // Declaring the annotation in the class namespace lets the table act as a class variable
    // shared by every instance.
    ns["__annotations__"] = annotations;
    ns["level_name_colors"] = colors;
    py::object cls = make_class(m, "DefaultFormatter", py::make_tuple(logging.attr("Formatter")), ns);

    // Its own __init__ refers to the class (for super()); classes live for the process.
    def_method(
        cls, "__init__",
        [g, cls](py::object self, py::object fmt, py::object datefmt, py::object style,
                        py::object use_colors) {
            // Membership by equality: 1 and 0 are kept as given, anything else asks
            // whether standard output is a terminal right now.
            py::tuple booleans = py::make_tuple(true, false);
            // The check is membership by equality, so 1 or 0.0 also count as given. Only values
            // outside True and False, such as None, fall back to the terminal test.
            int given = PySequence_Contains(booleans.ptr(), use_colors.ptr());
            if (given < 0) throw py::error_already_set();
            if (given) {
                self.attr("use_colors") = use_colors;
            } else {
                self.attr("use_colors") = g->get("sys").attr("stdout").attr("isatty")();
            }
            // The two-argument `super` needs the class captured above, because this lambda has no
            // implicit class cell.
            py::object super = py::reinterpret_borrow<py::object>(PyEval_GetBuiltins())["super"];
            super(cls, self).attr("__init__")(py::arg("fmt") = fmt, py::arg("datefmt") = datefmt,
                                              py::arg("style") = style);
        },
        py::arg("fmt") = py::none(), py::arg("datefmt") = py::none(), py::arg("style") = "%",
        py::arg("use_colors") = py::none());

    // Uncoloured fallback for level numbers without an entry in the table.
    py::object uncoloured = py::cpp_function([](py::object level_name) { return py::str(level_name); },
                                             py::name("default"), py::arg("level_name"));
    def_method(
        cls, "color_level_name",
        [uncoloured](py::object self, py::object level_name, py::object level_no) -> py::object {
            // An unlisted level, e.g. 25, finds no entry and gets the uncoloured fallback, which
            // returns `str(level_name)`.
            py::object colorize = self.attr("level_name_colors").attr("get")(level_no, uncoloured);
            return colorize(level_name);
        },
        py::arg("level_name"), py::arg("level_no"));

    def_method(
        cls, "formatMessage",
        [g](py::object self, py::object record) -> py::object {
            // Changes go to a shallow copy with its own __dict__: the record stays as given.
            py::object recordcopy = g->get("copy")(record);
            py::object levelname = recordcopy.attr("levelname");
            // The padding is measured on the plain name, before colouring, so escape codes don't
            // count toward the width. "INFO" gets 4 blanks, "CRITICAL" gets none, and a longer
            // name is clamped to zero.
            py::ssize_t blanks = kLevelPrefixWidth - static_cast<py::ssize_t>(py::len(levelname));
            py::str separator(std::string(blanks > 0 ? static_cast<size_t>(blanks) : 0, ' '));
            if (truth(self.attr("use_colors"))) {
                levelname = self.attr("color_level_name")(levelname, recordcopy.attr("levelno"));
                py::object fields = recordcopy.attr("__dict__");
                // `logging.Formatter.format` sets `message` before it calls formatMessage, so a
                // record with `color_message` in its dict has `message` rebuilt from that text
                // through `getMessage`.
                if (fields.contains("color_message")) {
                    recordcopy.attr("msg") = fields["color_message"];
                    fields["message"] = recordcopy.attr("getMessage")();
                }
            }
            // `PyNumber_Add` concatenates whatever the colouriser returned with the blanks; a null
            // result means a Python error is pending.
            py::object prefix = py::reinterpret_steal<py::object>(PyNumber_Add(levelname.ptr(), separator.ptr()));
            if (!prefix) throw py::error_already_set();
            recordcopy.attr("__dict__")["levelprefix"] = prefix;
            // Calls the base method directly with the copy, so `levelprefix` and any new `message`
            // appear in the output while the caller's record stays unchanged.
            return g->get("logging").attr("Formatter").attr("formatMessage")(self, recordcopy);
        },
        py::arg("record"));

    def_method(cls, "should_use_colors", [g](py::object /*self*/) {
        // Neither `__init__` nor formatMessage here calls this method.
        return g->get("sys").attr("stderr").attr("isatty")();
    });

    annotate_methods(cls, {
        {"__init__",
         {{"fmt", "str | None"},
          {"datefmt", "str | None"},
          {"style", "Literal[\"%\", \"{\", \"$\"]"},
          {"use_colors", "bool | None"},
          {"return", "None"}}},
        {"color_level_name", {{"level_name", "str"}, {"level_no", "int"}, {"return", "str"}}},
        {"formatMessage", {{"record", "logging.LogRecord"}, {"return", "str"}}},
        {"should_use_colors", {{"return", "bool"}}},
    });
    // Binding the class here is what makes the "()" path in `LOGGING_CONFIG` resolvable.
    m.attr("DefaultFormatter") = cls;

    // setup_logging(): applies LOGGING_CONFIG as it stands at the time of the call.
    def_function(m, "setup_logging", [g]() {
        VSG_LOG(g->get("logger"), DEBUG, "setup_logging", py::str("Configuring tolmar logging."));
        // Looked up on each call, so both `logging` and `LOGGING_CONFIG` are used as the module
        // holds them at that moment.
        py::object dict_config = g->get("logging").attr("config").attr("dictConfig");
        dict_config(g->get("LOGGING_CONFIG"));
    });
    annotate(m.attr("setup_logging"), {{"return", "None"}});
    set_doc(m.attr("setup_logging"),
            "Configure the package's logging: the logger \"velmarin_sequence_generator\" at DEBUG\n"
            "level writes to standard error through DefaultFormatter and does not pass records on\n"
            "to the root logger. The package calls it when it is imported; call it again to undo\n"
            "changes to that logger's handlers. Applies LOGGING_CONFIG as it stands.");
    document(cls,
             "A logging formatter whose records carry ``levelprefix``: the level name padded to a\n"
             "fixed width, coloured when ``use_colors`` is true. ``use_colors`` None (the default)\n"
             "colours when standard output is a terminal.",
             {
                 {"color_level_name", "Return ``level_name`` coloured for the level ``level_no``."},
                 {"formatMessage", "Format ``record`` with its ``levelprefix`` set."},
                 {"should_use_colors", "Return True when standard error is a terminal."},
             });
}

}  // namespace vsg
