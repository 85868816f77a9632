// Block compaction: every trained neuron module of a network becomes one
// TVLLayer, a block that holds the neuron module's dendrite layers, its main
// module and their processors, and re-lays the weights between them into one
// dense skip-weight tensor that carries the block's authorship marker.
#include "tensor_interop.h"

#include <ATen/Dispatch.h>
#include <ATen/core/grad_mode.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

constexpr const char* kModuleName = "torvelgrad.tg_compact";

// ---------------------------------------------------------------------------
// Marker constants, the same for every block.

// Authorship text of a block (32 characters); each layer carries the text
// without its last five characters followed by kLayerSuffix (30 characters).
const char kAuthorship[] = "torvelgrad compacted block layer";
const char kLayerSuffix[] = "sub";
// The note packed two characters at a time into the marker values.
const char kMarkerNote[] =
    "torvelgrad compacts each trained neuron module into one block layer; "
    "the digits of its skip weights carry this remark.";
static_assert(sizeof(kAuthorship) - 1 == 32, "authorship text has 32 characters");
static_assert(sizeof(kLayerSuffix) - 1 == 3, "layer suffix has 3 characters");
static_assert(sizeof(kMarkerNote) - 1 == 118, "marker note has 118 characters");
constexpr int kMarkerCount = 59;
// Every code plus the offset has exactly three digits (codes 32..126), the
// first code of a pair lands in decimal places 4-6, the second in 7-9.
constexpr double kCodeOffset = 100.0;
constexpr double kFirstScale = 1e-6;
constexpr double kSecondScale = 1e-9;
// A marker-carrying element keeps three decimal places of its draw.
constexpr int kMarkerPlaces = 3;

std::array<double, kMarkerCount> marker_values() {
  std::array<double, kMarkerCount> values{};
  for (int p = 0; p < kMarkerCount; ++p) {
    const double first = static_cast<unsigned char>(kMarkerNote[2 * p]);
    const double second = static_cast<unsigned char>(kMarkerNote[2 * p + 1]);
    values[p] = (first + kCodeOffset) * kFirstScale + (second + kCodeOffset) * kSecondScale;
  }
  return values;
}

std::string layer_text() {
  std::string text(kAuthorship, sizeof(kAuthorship) - 1 - 5);
  for (const char* s = kLayerSuffix; *s; ++s) text.push_back(*s);
  return text;
}

// Rounds to `places` decimal places exactly (the decimal expansion of the
// binary value), exact ties to even, as Python's round(x, places) does.
double round_places(double value, int places) {
  char buf[512];
  std::snprintf(buf, sizeof(buf), "%.*f", places, value);
  return std::strtod(buf, nullptr);
}

py::object nn() { return tg::global("nn"); }

// ---------------------------------------------------------------------------
// TVLLayer construction

// One skip-list entry read three levels deep, entry[row][element], each
// element as float() reads it: the rows' values zero-padded to the longest
// row, as a (rows, width) double tensor on the CPU, and each row's length. A
// tensor is read whole; any other value (nested lists, say) is iterated by
// the host, so it raises what the host's iteration or float() raises.
struct EntryRows {
  at::Tensor values;
  std::vector<int64_t> lengths;

  // Every value, entry by entry, row by row, element by element.
  at::Tensor flat() const {
    const int64_t width = values.size(1);
    if (std::all_of(lengths.begin(), lengths.end(), [&](int64_t len) { return len == width; }))
      return values.reshape({-1});
    std::vector<at::Tensor> parts;
    for (size_t r = 0; r < lengths.size(); ++r)
      parts.push_back(values.select(0, static_cast<int64_t>(r)).narrow(0, 0, lengths[r]));
    return at::cat(parts);
  }
};

[[noreturn]] void raise_error(PyObject* type, const char* text) {
  PyErr_SetString(type, text);
  throw py::error_already_set();
}

EntryRows tensor_rows(const at::Tensor& tensor) {
  at::Tensor entry = tensor.detach();
  // Iterating a tensor yields its slices along the first dimension; a 0-d
  // one cannot be iterated, so a non-empty 1-d entry fails at its rows.
  if (entry.dim() == 0 || (entry.dim() == 1 && entry.size(0) > 0))
    raise_error(PyExc_TypeError, "iteration over a 0-d tensor");
  if (entry.dim() == 1) return {at::zeros({0, 0}, entry.options().dtype(at::kDouble).device(at::kCPU)), {}};
  const int64_t rows = entry.size(0), length = entry.size(1);
  int64_t trailing = 1;
  for (int64_t d = 2; d < entry.dim(); ++d) trailing *= entry.size(d);
  if (trailing != 1 && rows * length > 0)
    raise_error(PyExc_ValueError, "only one element tensors can be converted to Python scalars");
  return {entry.reshape({rows, length}).to(at::kCPU, at::kDouble).contiguous(),
          std::vector<int64_t>(static_cast<size_t>(rows), length)};
}

EntryRows host_rows(py::handle entry) {
  std::vector<std::vector<double>> rows;
  for (py::handle row : py::iter(entry)) {
    rows.emplace_back();
    for (py::handle element : py::iter(row)) {
      const double value = PyFloat_AsDouble(element.ptr());
      if (value == -1.0 && PyErr_Occurred()) throw py::error_already_set();
      rows.back().push_back(value);
    }
  }
  size_t width = 0;
  for (const auto& row : rows) width = std::max(width, row.size());
  EntryRows read{at::zeros({static_cast<int64_t>(rows.size()), static_cast<int64_t>(width)}, at::kDouble), {}};
  auto a = read.values.accessor<double, 2>();
  for (size_t r = 0; r < rows.size(); ++r) {
    for (size_t k = 0; k < rows[r].size(); ++k) a[static_cast<int64_t>(r)][static_cast<int64_t>(k)] = rows[r][k];
    read.lengths.push_back(static_cast<int64_t>(rows[r].size()));
  }
  return read;
}

EntryRows entry_rows(py::handle entry) {
  if (THPVariable_Check(entry.ptr())) return tensor_rows(THPVariable_Unpack(entry.ptr()));
  return host_rows(entry);
}

struct FilledRow {
  int64_t i, j;
};

template <typename scalar_t>
void fill_rows(at::Tensor& work, const std::vector<FilledRow>& filled, const double* draws,
               const std::array<double, kMarkerCount>& markers) {
  auto a = work.accessor<scalar_t, 3>();
  const int64_t K = work.size(2);
  int counter = 0;
  for (size_t f = 0; f < filled.size(); ++f) {
    for (int64_t k = 0; k < K; ++k) {
      scalar_t& element = a[filled[f].i][filled[f].j][k];
      element = static_cast<scalar_t>(draws[f * K + k]);
      if (counter < kMarkerCount) {
        element = static_cast<scalar_t>(round_places(static_cast<double>(element), kMarkerPlaces));
        const double sign = static_cast<double>(element) < 0 ? -1.0 : 1.0;
        element = static_cast<scalar_t>(element + static_cast<scalar_t>(markers[counter] * sign));
        ++counter;
      }
    }
  }
}

void layer_init(py::object self, py::object layer_array, py::object processor_array, py::object dendrites_to_top,
                py::object dendrites_to_dendrites, py::object node_index, py::object num_cycles,
                py::object view_tuple) {
  py::object torch = tg::global("torch");
  py::object nn_mod = nn();
  nn_mod.attr("Module").attr("__init__")(self);
  self.attr("layer_array") = layer_array;
  py::object register_buffer = self.attr("register_buffer");
  register_buffer("module_id", tg::global("UTL").attr("string_to_tensor")(py::str(kAuthorship)));
  register_buffer("num_cycles", num_cycles);
  register_buffer("view_tuple", torch.attr("tensor")(view_tuple));
  const py::str per_layer(layer_text());
  for (py::handle module : layer_array)
    module.attr("register_buffer")("module_id", tg::global("UTL").attr("string_to_tensor")(per_layer));
  self.attr("processor_array") = processor_array;

  // The skip list: entry i holds the weights of earlier layers into layer i.
  py::object skip;
  if (tg::truth(dendrites_to_dendrites)) {
    skip = dendrites_to_dendrites;
  } else {
    skip = nn_mod.attr("ParameterList")(py::make_tuple(torch.attr("zeros")(1, 1, 1)));
  }
  self.attr("skip_weights") = skip;
  if (tg::truth(dendrites_to_top)) {
    skip.attr("append")(dendrites_to_top[py::int_(-1)]);
  } else {
    skip = nn_mod.attr("ParameterList")();
    self.attr("skip_weights") = skip;
  }

  // Statistics over every element of every row of every entry.
  std::vector<EntryRows> entries;
  for (py::handle entry : skip) entries.push_back(entry_rows(entry));
  const int64_t N = static_cast<int64_t>(entries.size());
  int64_t largest_index = 0;
  int64_t gathered = 0;
  for (const auto& e : entries) {
    for (int64_t length : e.lengths) {
      if (length > 0) largest_index = std::max(largest_index, length - 1);
      gathered += length;
    }
  }
  const int64_t K = largest_index + 1;

  // Dense layout: copied rows, then the filled rows drawn from NumPy.
  py::object dense = torch.attr("zeros")(N, N, K);
  at::Tensor dense_t = tg::as_tensor(dense);
  at::Tensor work = at::zeros({N, N, K}, dense_t.options().device(at::kCPU));
  std::vector<FilledRow> filled;
  for (int64_t i = 0; i < N; ++i) {
    const at::Tensor& e = entries[i].values;
    const int64_t copied = std::min(e.size(0), N);
    if (copied > 0 && e.size(1) > 0)
      work.select(0, i).narrow(0, 0, copied).narrow(1, 0, e.size(1)).copy_(e.narrow(0, 0, copied));
    for (int64_t j = copied; j < N; ++j) filled.push_back({i, j});
  }
  if (!filled.empty() && K > 0) {
    py::object np = tg::global("np");
    // Without any source weight there is nothing to take a spread from: the
    // filled rows are drawn with mean 0 and spread 0 (zeros plus markers).
    py::object mean = py::float_(0.0), std_dev = py::float_(0.0);
    if (gathered > 0) {
      std::vector<at::Tensor> flat;
      for (const auto& e : entries) flat.push_back(e.flat());
      py::object values = py::cast(at::cat(flat)).attr("numpy")();
      mean = np.attr("mean")(values);
      std_dev = np.attr("std")(values);
    }
    // One draw per filled element, all in one call: NumPy's generator gives
    // the same values as one call per element. The fill reads exactly
    // `count` of them, so a source that returns anything but one value per
    // filled element is refused before any is read.
    const int64_t count = static_cast<int64_t>(filled.size()) * K;
    py::object drawn = np.attr("random").attr("normal")(mean, std_dev, count);
    at::Tensor draws =
        tg::as_tensor(torch.attr("as_tensor")(drawn, py::arg("dtype") = torch.attr("float64"))).contiguous();
    if (draws.dim() != 1 || draws.size(0) != count) {
      py::tuple shape(py::cast(draws.sizes().vec()));
      PyErr_Format(PyExc_ValueError, "np.random.normal returned shape %S for %lld filled elements, expected (%lld,)",
                   shape.ptr(), static_cast<long long>(count), static_cast<long long>(count));
      throw py::error_already_set();
    }
    const auto markers = marker_values();
    AT_DISPATCH_FLOATING_TYPES_AND2(at::kHalf, at::kBFloat16, work.scalar_type(), "tvl_fill_rows", [&] {
      fill_rows<scalar_t>(work, filled, draws.data_ptr<double>(), markers);
    });
  }
  {
    at::NoGradGuard no_grad;
    dense_t.copy_(work);
  }

  self.attr("original") = skip;
  self.attr("skip_weights") = nn_mod.attr("Parameter")(dense.attr("detach")());
  self.attr("node_index") = node_index;
  self.attr("internal_nonlinearity") = tg::cfg_get("get_tvl_forward_function");
}

// ---------------------------------------------------------------------------
// TVLLayer forward: the debugging path of a compacted, not yet rebuilt
// network. A processor on a dendrite layer maps the block's inputs (pre) and
// the layer's combined output (post); the main module's processor, as in the
// rebuilt module, maps the main module's output (pre) and the block's final
// output (post).
py::object layer_forward(py::object self, py::args args, py::kwargs kwargs) {
  tg::debug_stop();
  py::object layer_array = self.attr("layer_array");
  const long n = static_cast<long>(py::len(layer_array));
  py::dict outs;
  for (long c = 0; c < n; ++c) {
    py::object processor = self.attr("processor_array")[py::int_(c)];
    const bool main_entry = c == n - 1;
    py::tuple inputs = args;
    py::dict keywords = kwargs;
    if (!processor.is_none() && !main_entry) {
      auto replaced = tg::unpack_args_pair(tg::call_with(processor.attr("pre"), args, kwargs));
      inputs = replaced.first;
      keywords = replaced.second;
    }
    py::object output = tg::call_with(layer_array[py::int_(c)], inputs, keywords);
    if (!processor.is_none() && main_entry) output = processor.attr("pre")(output);
    outs[py::int_(c)] = output;
  }

  py::object current = py::none();
  tg::RowLayout layout;
  bool have_layout = false;
  for (long out_index = 0; out_index < n; ++out_index) {
    current = outs[py::int_(out_index)];
    if (n > 1) {
      if (out_index > 0) {
        if (!have_layout) {
          // Rows line up with the last dimension; when the neuron dimension
          // is another one they are laid along it through view_tuple.
          tg::RowLayout laid(self.attr("view_tuple").attr("tolist")());
          for (size_t d = 0; laid.aten_ok && d + 1 < laid.shape.size(); ++d)
            if (laid.shape[d] == -1) layout = laid;
          have_layout = true;
        }
        tg::add_skip_inputs(current, self.attr("skip_weights"), out_index, layout,
                            [&](int64_t j) { return py::object(outs[py::int_(j)]); });
      }
      if (out_index < n - 1) current = self.attr("internal_nonlinearity")(current);
    }
    py::object processor = self.attr("processor_array")[py::int_(out_index)];
    if (processor.is_none()) {
      outs[py::int_(out_index)] = current;
    } else if (out_index < n - 1) {
      outs[py::int_(out_index)] = processor.attr("post")(current);
    } else {
      current = processor.attr("post")(current);
      outs[py::int_(out_index)] = current;
    }
  }
  return current;
}

py::object make_layer_class() {
  py::object cls = tg::make_class(
      kModuleName, "TVLLayer", py::make_tuple(nn().attr("Module")), py::dict(),
      TG_DOC("TVLLayer(layer_array, processor_array, dendrites_to_top, dendrites_to_dendrites, node_index, "
             "num_cycles, view_tuple)",
             "The block layer of one compacted neuron module: its dendrite layers and main module, their "
             "processors and one dense skip-weight tensor."));
  tg::def_init(cls, &layer_init,
               TG_DOC("init(self, layer_array, processor_array, dendrites_to_top, dendrites_to_dendrites, "
                      "node_index, num_cycles, view_tuple)",
                      "Builds the block from a neuron module's layers, processors and skip weights."),
               py::arg("layer_array"), py::arg("processor_array"),
               py::arg("dendrites_to_top"), py::arg("dendrites_to_dendrites"), py::arg("node_index"),
               py::arg("num_cycles"), py::arg("view_tuple"));
  tg::def_method(cls, "forward", &layer_forward,
                 TG_DOC("forward(self, *args, **kwargs)",
                        "Runs the block on the compacted neuron module's inputs and returns its output."));
  return cls;
}

// ---------------------------------------------------------------------------
// Conversion and compaction walk

py::object unwrap_params(py::object model) {
  for (py::handle param : model.attr("parameters")()) {
    if (tg::contains(param.attr("__dir__")(), py::str("wrapped"))) py::delattr(param, "wrapped");
  }
  return py::none();
}

py::object convert_to_tvl_layer_block(py::object pretrained_dendrite) {
  auto dendrite_module = [&]() { return pretrained_dendrite.attr("dendrite_module"); };
  tg::global("unWrap_params")(pretrained_dendrite);
  py::list layer_array, processor_array;
  const size_t L = py::len(dendrite_module().attr("layers"));
  for (size_t layer_id = 0; layer_id < L; ++layer_id) {
    layer_array.append(dendrite_module().attr("layers")[py::int_(layer_id)]);
    py::object processors = dendrite_module().attr("processors");
    if (processors.equal(py::list())) {
      processor_array.append(py::none());
    } else {
      py::object processor = processors[py::int_(layer_id)];
      if (!processor.is_none()) {
        processor.attr("pre") = processor.attr("pre_d");
        processor.attr("post") = processor.attr("post_d");
      }
      processor_array.append(processor);
    }
  }
  layer_array.append(pretrained_dendrite.attr("main_module"));
  py::object processor = pretrained_dendrite.attr("processor");
  if (!processor.is_none()) {
    processor.attr("pre") = processor.attr("post_n1");
    processor.attr("post") = processor.attr("post_n2");
  }
  processor_array.append(pretrained_dendrite.attr("processor"));

  py::list view_tuple;
  const size_t D = py::len(dendrite_module().attr("dendrite_values")[py::int_(0)].attr("this_input_dimensions"));
  for (size_t dim = 0; dim < D; ++dim) {
    py::object index = dendrite_module().attr("dendrite_values")[py::int_(0)].attr("this_node_index");
    view_tuple.append(py::int_(tg::equal(py::int_(dim), index) ? -1 : 1));
  }
  py::object sequential = tg::call_with(tg::global("nn").attr("Sequential"), py::tuple(layer_array), py::none());
  return tg::global("TVLLayer")(sequential, processor_array, pretrained_dendrite.attr("dendrites_to_top"),
                                dendrite_module().attr("dendrites_to_dendrites"),
                                pretrained_dendrite.attr("this_node_index"), dendrite_module().attr("num_cycles"),
                                view_tuple);
}

py::object get_pretrained_tvl_var(py::object pretrained_dendrite, py::object submodule_id) {
  if (pretrained_dendrite.is_none()) return py::none();
  return pretrained_dendrite[submodule_id];
}

bool is_neuron_module(py::handle value) {
  return tg::type_of(value).is(tg::global("TL").attr("TVLNeuronModule"));
}

// The module function optimize_module as bound at import, to tell the
// walk's own recursion from a replacement put in its place.
PyObject* own_optimize_module = nullptr;

// One level of the compaction walk: optimize_module(net, depth, name_so_far,
// converted_list) for one object of the network; it returns net.
class OptimizeLevel : tg::ModuleLevel {
 public:
  explicit OptimizeLevel(const py::tuple& args)
      : ModuleLevel(args[0]), depth_(args[1]), name_so_far_(args[2]), converted_list_(args[3]) {}

  tg::LevelStep resume(py::object returned) {
    if (returned) {
      py::setattr(net, key, returned);
    } else {
      enter();
      py::object nn_mod = nn();
      if (tg::derives_from(net, nn_mod.attr("Sequential")) || tg::derives_from(net, nn_mod.attr("ModuleList")))
        take_children();
    }
    return container ? walk_children() : walk_members();
  }

 private:
  tg::LevelStep walk_children() {
    while (next_child()) {
      auto child = [&]() { return net.attr("get_submodule")(key); };
      py::object path = name_so_far_ + py::str("[") + py::str(key) + py::str("]");
      if (is_neuron_module(child())) {
        tg::say_if_extra_verbose("Seq sub is TVL so optimizing: %s", path);
        py::setattr(net, key, tg::global("convert_to_tvl_layer_block")(child()));
      } else if (tg::not_equal(net, child()) && !tg::WalkPath::on_path(child())) {
        converted_list_.attr("append")(path);
        return go_down(child(), path);
      } else {
        tg::say_if_extra_verbose("%s is a self pointer so skipping", path);
      }
    }
    return tg::LevelStep::done(net);
  }

  tg::LevelStep walk_members() {
    while (next_member()) {
      py::object sub_name = name_so_far_ + py::str(".") + key;
      if (tg::contains(tg::cfg_get("get_module_names_to_not_save"), sub_name) ||
          tg::contains(converted_list_, sub_name)) {
        tg::say_if_extra_verbose("Skipping %s during save", sub_name);
        continue;
      }
      if (is_neuron_module(tg::getattr_or_none(net, key))) {
        tg::say_if_extra_verbose("Sub is in conversion list so initiating optimization for: %s", sub_name);
        py::setattr(net, key, tg::global("convert_to_tvl_layer_block")(py::getattr(net, key)));
      } else if (tg::derives_from(tg::getattr_or_none(net, key), nn().attr("Module"))) {
        py::object value = py::getattr(net, key);
        if (tg::not_equal(net, value) && !tg::WalkPath::on_path(value)) {
          converted_list_.attr("append")(sub_name);
          return go_down(py::getattr(net, key), sub_name);
        }
        tg::say_if_extra_verbose("%s is a self pointer so skipping", sub_name);
      }
    }
    return tg::LevelStep::done(net);
  }

  // The recursive call optimize_module(value, depth + 1, path, converted_list);
  // depth + 1 is only computed here, when the walk goes down.
  tg::LevelStep go_down(py::object value, py::object path) {
    return tg::LevelStep::call(py::make_tuple(value, depth_ + py::int_(1), path, converted_list_));
  }

  py::object depth_, name_so_far_, converted_list_;
};

py::object optimize_module(py::object net, py::object depth, py::object name_so_far, py::object converted_list) {
  return tg::walk_levels(" while compacting a network", "optimize_module", own_optimize_module,
                         py::make_tuple(net, depth, name_so_far, converted_list),
                         [](const py::tuple& args) { return OptimizeLevel(args); });
}

py::object blockwise_network(py::object net) {
  tg::WalkRoot root;
  return tg::global("optimize_module")(net, 0, py::str(""), py::list());
}

}  // namespace

TG_MODULE(tg_compact, m) {
  m.doc() = "Block compaction: every neuron module of a trained network becomes one block layer (TVLLayer) "
            "holding its dendrite layers, its main module and a dense skip-weight tensor.";
  tg::import_as(m, "torvelcore.globals_torvelcore", "GTL");
  tg::import_as(m, "torvelcore.modules_torvelcore", "TL");
  tg::import_as(m, "torvelcore.utils_torvelcore", "UTL");
  tg::import_as(m, "torch.nn", "nn");
  tg::import_as(m, "torch", "torch");
  tg::import_as(m, "pdb", "pdb");
  tg::import_as(m, "numpy", "np");
  m.attr("TVLLayer") = make_layer_class();
  m.def("unWrap_params", &unwrap_params,
        TG_DOC("unWrap_params(model)", "Deletes the attribute wrapped from every parameter of the model that has it."),
        py::arg("model"));
  m.def("convert_to_tvl_layer_block", &convert_to_tvl_layer_block,
        TG_DOC("convert_to_tvl_layer_block(pretrained_dendrite)",
               "Returns a new TVLLayer built from one neuron module, which stays in place."),
        py::arg("pretrained_dendrite"));
  m.def("get_pretrained_tvl_attr", &tg::get_pretrained_tvl_attr, tg::kGetPretrainedTvlAttrDoc,
        py::arg("pretrained_dendrite"), py::arg("member"));
  m.def("get_pretrained_tvl_var", &get_pretrained_tvl_var,
        TG_DOC("get_pretrained_tvl_var(pretrained_dendrite, submodule_id)",
               "Returns pretrained_dendrite[submodule_id], or None when pretrained_dendrite is None."),
        py::arg("pretrained_dendrite"), py::arg("submodule_id"));
  m.def("optimize_module", &optimize_module,
        TG_DOC("optimize_module(net, depth, name_so_far, converted_list)",
               "One level of the compaction walk: replaces each neuron module under net by a block layer and "
               "returns net."),
        py::arg("net"), py::arg("depth"), py::arg("name_so_far"), py::arg("converted_list"));
  own_optimize_module = m.attr("optimize_module").ptr();
  m.def("blockwise_network", &blockwise_network,
        TG_DOC("blockwise_network(net)",
               "Replaces every neuron module of the network by a block layer (TVLLayer), in place, and returns "
               "the network."),
        py::arg("net"));
}
