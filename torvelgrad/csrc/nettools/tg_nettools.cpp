// Network tools: save, load, clean and count whole wrapped networks, the
// temporary warning filter that brackets a PyTorch-format read, and the
// listing of modules that hold trainable parameters. How a saved file lands
// is save_file.cpp's.
//
// No tensor work happens here (parameter data are handled through their
// Python attributes), so this unit stays free of the torch headers.
#include <string>

#include "interop.h"
#include "nettools/save_file.h"


namespace {

// Module-level name of the ignore-all filter entry built at import.
constexpr const char* kIgnoreAll = "_IGNORE_ALL_FILTER";

py::object cpu_device() { return tg::global("torch").attr("device")(py::str("cpu")); }

// The state dictionary of the object stored in a PyTorch-format file.
py::object torch_read_state(const py::object& path, bool with_weights_only) {
  py::object load = tg::global("torch").attr("load");
  py::object loaded = with_weights_only
                          ? load(path, py::arg("map_location") = cpu_device(),
                                 py::arg("weights_only") = false)
                          : load(path, py::arg("map_location") = cpu_device());
  return loaded.attr("state_dict")();
}

// Takes the ignore-all entry that add_future_warning put in back out of the
// process-wide filter list: the first entry, from the front, that is that
// very tuple object. Nothing happens when it is no longer there, and an
// entry that something else put in front in the meantime stays.
void drop_ignore_all_entry() {
  py::object entry = tg::global(kIgnoreAll);
  py::object filters = tg::global("warnings").attr("filters");
  const Py_ssize_t n = py::len(filters);
  for (Py_ssize_t i = 0; i < n; ++i) {
    if (py::object(filters[py::int_(i)]).is(entry)) {
      if (PySequence_DelItem(filters.ptr(), i) < 0) throw py::error_already_set();
      return;
    }
  }
}

py::object tg_save_net(py::object net, py::object folder, py::object name) {
  py::object os = tg::global("os");
  py::object environ = os.attr("environ");
  if (environ.contains(py::str("RANK"))) {
    py::object builtins = py::module_::import("builtins");
    py::object rank = builtins.attr("int")(environ[py::str("RANK")]);
    if (tg::not_equal(rank, py::int_(0))) return py::none();
  }
  net = tg::global("UTL").attr("deep_copy_tvl")(net);
  py::object path = os.attr("path");
  if (!tg::truth(path.attr("isdir")(folder))) os.attr("makedirs")(folder);
  py::object save_point = folder + py::str("/");
  if (!tg::truth(path.attr("isdir")(save_point))) os.attr("mkdir")(save_point);

  net = tg::global("BTL").attr("blockwise_network")(net);
  py::object rebuilt = tg::global("UTL").attr("deep_copy_tvl")(net);
  rebuilt = tg::global("RB").attr("refresh_net")(rebuilt);

  if (PyObject_DelAttrString(rebuilt.ptr(), "tracker_string") < 0) throw py::error_already_set();
  for (py::handle param : rebuilt.attr("parameters")()) {
    py::object data = param.attr("data");
    param.attr("data") = data.attr("contiguous")();
  }

  py::object target = save_point + name + py::str("_tvl.pt");
  if (tg::cfg_flag("get_using_safe_tensors")) {
    tg_save::save_safetensors_file(rebuilt.attr("state_dict")(), target);
  } else {
    tg_save::save_torch_file(rebuilt, target);
  }
  return py::none();
}

py::object load_net(py::object net, py::object folder, py::object name) {
  py::object save_point = folder + py::str("/");
  py::object path = save_point + name + py::str(".pt");
  py::object state_dict;
  if (tg::cfg_flag("get_using_safe_tensors")) {
    state_dict = tg_save::load_safetensors_file(path);
  } else {
    tg::global("add_future_warning")();
    // The entry comes out again however the read ends, so that a failed
    // load does not leave every warning of the process silenced.
    try {
      // The second read is for ordinary errors (a torch that does not know
      // weights_only, say); a KeyboardInterrupt or SystemExit of the first
      // one reaches the caller.
      bool read = false;
      try {
        state_dict = torch_read_state(path, true);
        read = true;
      } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
      } catch (const std::exception&) {
      }
      if (!read) state_dict = torch_read_state(path, false);
    } catch (...) {
      drop_ignore_all_entry();
      throw;
    }
    drop_ignore_all_entry();
  }
  return tg::global("UTL").attr("load_net_from_dict")(net, state_dict);
}

py::object clean_net(py::object net) {
  net = tg::global("BTL").attr("blockwise_network")(net);
  py::object cleaned = tg::global("UTL").attr("deep_copy_tvl")(net);
  return tg::global("RB").attr("refresh_net")(cleaned);
}

py::object tg_count_params(py::object net) {
  // Counting the training parameters means counting the network as it is
  // (on a copy); otherwise the cleaned inference form of a copy is counted.
  const bool as_it_is = tg::cfg_flag("get_count_training_params");
  net = tg::global("UTL").attr("deep_copy_tvl")(net);
  py::object cleaned = as_it_is ? net : tg::global("clean_net")(net);

  // One entry per storage start; a later parameter at the same address wins.
  py::dict unique_params;
  for (py::handle param : cleaned.attr("parameters")()) {
    unique_params[param.attr("data_ptr")()] = param;
  }
  py::object total = py::int_(0);
  for (auto item : unique_params) total = total + item.second.attr("numel")();
  return total;
}

void add_future_warning() {
  tg::global("warnings").attr("filters").attr("insert")(py::int_(0), tg::global(kIgnoreAll));
}

void remove_future_warning() {
  py::object filters = tg::global("warnings").attr("filters");
  if (PyObject_DelItem(filters.ptr(), py::int_(0).ptr()) < 0) throw py::error_already_set();
}

bool check_requires_grad(py::object module) {
  for (py::handle param : module.attr("parameters")()) {
    if (tg::truth(param.attr("requires_grad"))) return true;
  }
  return false;
}

// The module function debug_print_grad_modules as bound at import, to tell
// the listing's own recursion from a replacement put in its place.
PyObject* own_debug_print_grad_modules = nullptr;

// One level of the listing: debug_print_grad_modules(net, depth,
// name_so_far) for one module. The module is on the walk path while its
// children are listed: a module reached again from below itself is not
// entered a second time, which keeps the listing finite on networks with
// reference cycles and leaves acyclic listings as they are.
class ListingLevel : tg::ModuleLevel {
 public:
  explicit ListingLevel(const py::tuple& args) : ModuleLevel(args[0]), depth_(args[1]), name_so_far_(args[2]) {}

  tg::LevelStep resume(const py::object& returned) {
    if (!returned) start();
    py::object nn = tg::global("nn");
    if (container) {
      while (next_child()) {
        py::object submodule_id = key;
        py::object sub_name = name_so_far_ + py::str(".") + py::str(submodule_id);
        py::object get_submodule = net.attr("get_submodule");
        if (!tg::not_equal(get_submodule(submodule_id), net)) continue;
        py::object child = get_submodule(submodule_id);
        if (tg::WalkPath::on_path(child)) continue;
        return go_down(child, sub_name);
      }
      return tg::LevelStep::done(py::none());
    }
    py::object module_type = nn.attr("Module");
    while (next_member()) {
      py::object member = key;
      py::object sub_name = name_so_far_ + py::str(".") + member;
      try {
        tg::getattr_or_none(net, member);
      } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;  // an interrupt reaches the caller
        continue;  // an attribute whose read fails is left out of the listing
      }
      if (!tg::derives_from(tg::getattr_or_none(net, member), module_type)) continue;
      if (!tg::not_equal(net.attr(member), net)) continue;
      py::object child = net.attr(member);
      if (tg::WalkPath::on_path(child)) continue;
      return go_down(child, sub_name);
    }
    return tg::LevelStep::done(py::none());
  }

 private:
  void start() {
    const bool has_grads = tg::truth(tg::global("check_requires_grad")(net));
    tg::say(py::str(tg::str_of(name_so_far_) + ": has req grads: " + (has_grads ? "1" : "0")));
    enter();
    py::object nn = tg::global("nn");
    if (tg::derives_from(net, nn.attr("Sequential")) || tg::derives_from(net, nn.attr("ModuleList")))
      take_children();
  }

  tg::LevelStep go_down(const py::object& child, const py::object& sub_name) {
    return tg::LevelStep::call(py::make_tuple(child, depth_ + py::int_(1), sub_name));
  }

  py::object depth_, name_so_far_;
};

void debug_print_grad_modules(py::object net, py::object depth, py::object name_so_far) {
  tg::walk_levels(" while listing a network", "debug_print_grad_modules", own_debug_print_grad_modules,
                  py::make_tuple(net, depth, name_so_far),
                  [](const py::tuple& args) { return ListingLevel(args); });
}

}  // namespace

TG_MODULE(tg_nettools, m) {
  tg::import_as(m, "torch", "torch");
  tg::import_as(m, "torch.nn", "nn");
  tg::import_as(m, "os", "os");
  tg::import_as(m, "warnings", "warnings");
  tg::import_as(m, "torvelcore.globals_torvelcore", "GTL");
  tg::import_as(m, "torvelcore.utils_torvelcore", "UTL");
  tg::import_as(m, "torvelgrad.tg_rebuild", "RB");
  tg::import_as(m, "torvelgrad.tg_compact", "BTL");
  py::module_ safetensors_torch = py::module_::import("safetensors.torch");
  m.attr("load_file") = safetensors_torch.attr("load_file");
  m.attr("save_file") = safetensors_torch.attr("save_file");
  // The in-memory form, for a save that can make no folder anywhere.
  m.attr("save") = safetensors_torch.attr("save");

  py::object warning = py::reinterpret_borrow<py::object>(PyExc_Warning);
  m.attr(kIgnoreAll) = py::make_tuple("ignore", py::none(), warning, py::none(), 0);

  m.doc() = "Network tools: saving, loading, cleaning and counting whole torvelcore networks, and listing "
            "which of their modules have trainable parameters.";
  m.def("tg_save_net", &tg_save_net,
        TG_DOC("tg_save_net(net, folder, name)",
               "Saves a compacted and rebuilt copy of the network as <folder>/<name>_tvl.pt, in the format "
               "that torvelcore's setting get_using_safe_tensors() chooses (safetensors or PyTorch's)."),
        py::arg("net"), py::arg("folder"), py::arg("name"));
  m.def("load_net", &load_net,
        TG_DOC("load_net(net, folder, name)",
               "Loads <folder>/<name>.pt into the network through torvelcore and returns the network (a file "
               "that tg_save_net wrote under name is read back with name + \"_tvl\")."),
        py::arg("net"), py::arg("folder"), py::arg("name"));
  m.def("clean_net", &clean_net,
        TG_DOC("clean_net(net)",
               "Compacts the network in place and returns a rebuilt copy of it that runs for inference."),
        py::arg("net"));
  m.def("tg_count_params", &tg_count_params,
        TG_DOC("tg_count_params(net)",
               "Counts the parameter elements of a cleaned copy of the network (of a copy as it is, when "
               "get_count_training_params() is true), each storage once."),
        py::arg("net"));
  m.def("add_future_warning", &add_future_warning,
        TG_DOC("add_future_warning()", "Puts the ignore-all entry at the front of the warning filter list."));
  m.def("remove_future_warning", &remove_future_warning,
        TG_DOC("remove_future_warning()", "Takes the first entry off the warning filter list."));
  m.def("check_requires_grad", &check_requires_grad,
        TG_DOC("check_requires_grad(module)", "Whether any parameter of the module requires a gradient."),
        py::arg("module"));
  m.def("debug_print_grad_modules", &debug_print_grad_modules,
        TG_DOC("debug_print_grad_modules(net, depth, name_so_far)",
               "Prints, for the network and each module under it, whether it has trainable parameters."),
        py::arg("net"), py::arg("depth"), py::arg("name_so_far"));
  own_debug_print_grad_modules = m.attr("debug_print_grad_modules").ptr();
}
