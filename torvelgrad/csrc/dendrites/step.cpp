// Candidate loss and gradient step; running correlation statistics;
// best-score tracking.
#include "dendrites.h"
#include "step_math.h"

#include <ATen/SavedTensorHooks.h>
#include <c10/core/InferenceMode.h>
#include <torch/csrc/autograd/anomaly_mode.h>

#include <string>
#include <tuple>

namespace tg::dendrites {
namespace {

// ---------------------------------------------------------------------------
// Best-score tracking.

// (maxima, indices) of the stored best scores and the current scores.
std::tuple<at::Tensor, at::Tensor> best_of(py::handle saved_values) {
  at::NoGradGuard no_grad;  // the scores are statistics, never part of a graph
  at::Tensor temp_abs = tensor_attr(saved_values, TG_NAME("prev_dendrite_candidate_correlation")).detach().abs();
  at::Tensor stacked = at::stack({tensor_attr(saved_values, TG_NAME("best_score")), temp_abs});
  return at::max(stacked, 0);
}

py::tuple new_best(py::handle saved_values) {
  auto [maxima, indices] = best_of(saved_values);
  return py::make_tuple(py::cast(maxima), py::cast(indices));
}

// 1.0 - GTL.cfg.get_tvl_improvement_threshold(), in the host's arithmetic:
// the fraction of a new score that must still beat the old one.
py::object improvement_keep() {
  py::object threshold = cfg_get(TG_NAME("get_tvl_improvement_threshold"));
  py::object keep = py::reinterpret_steal<py::object>(
      PyNumber_Subtract(py::float_(1.0).ptr(), threshold.ptr()));
  if (!keep) throw py::error_already_set();
  return keep;
}

// The line of an accepted improvement, printed while the epoch flag is 0
// and verbose output is on.
void say_score(py::handle saved_values, const at::Tensor& previous, const at::Tensor& best_score) {
  const double previous_mean = previous.mean().item<double>();
  const double best_mean = best_score.mean().item<double>();
  py::object layer_name = saved_values.attr(TG_NAME("layer_name"));
  py::object initialized = saved_values.attr(TG_NAME("initialized")).attr(TG_NAME("item"))();
  say(py::str("Score from {:.16f} to {:.16f} for {} with initialized {:d}")
          .format(previous_mean, best_mean, layer_name, initialized));
}

at::Tensor beats_current_best(const at::Tensor& new_score, const at::Tensor& old_score) {
  py::object keep = improvement_keep();
  at::Tensor beaten = (new_score * scalar_of(keep)).gt(old_score).any();
  if (!beaten.item<bool>()) return beaten;
  c10::Scalar raw = scalar_of(cfg_get(TG_NAME("get_tvl_improvement_threshold_raw")));
  return (new_score - raw).gt(old_score).any();
}

bool item_is_zero(const at::Tensor& t) {
  c10::Scalar v = t.item();
  return v.isIntegral(/*includeBool=*/true) ? v.toLong() == 0 : v.toDouble() == 0.0;
}

// Element 0 of a one-element flag or counter: read and written in place,
// directly for a plain CPU tensor of long elements, through ATen otherwise.
bool raw_long(const at::Tensor& t) {
  return raw_cpu(t, at::kLong) && t.is_contiguous() && t.numel() > 0;
}

bool first_is_zero(const at::Tensor& t) {
  return raw_long(t) ? t.data_ptr<int64_t>()[0] == 0 : item_is_zero(t.select(0, 0));
}

void set_first(const at::Tensor& t, int64_t v) {
  if (raw_long(t)) {
    t.data_ptr<int64_t>()[0] = v;
    count_write(t);
  } else {
    t.select(0, 0).copy_(at::scalar_tensor(v, at::kLong));
  }
}

// A Python float or int as the element type of a raw loop, converted as
// ATen converts a wrapped number; false for anything else.
template <typename scalar_t>
bool plain_number(py::handle h, scalar_t& out) {
  if (PyFloat_CheckExact(h.ptr())) {
    out = static_cast<scalar_t>(PyFloat_AS_DOUBLE(h.ptr()));
    return true;
  }
  if (PyLong_CheckExact(h.ptr())) {
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(h.ptr(), &overflow);
    if (overflow != 0 || (v == -1 && PyErr_Occurred())) {
      PyErr_Clear();
      return false;
    }
    out = static_cast<scalar_t>(static_cast<int64_t>(v));
    return true;
  }
  return false;
}

// The best-score check in one pass over the neurons, for trackers whose
// score tensors are plain CPU tensors of one float type and one shape, with
// long index and counter tensors, and no NaN anywhere (NaN goes to ATen,
// whose max and maximum have their own NaN rules). Returns false, having
// changed nothing, where it does not apply.
bool check_new_best_score_raw(py::handle saved_values) {
  at::Tensor correlation = tensor_attr_if_any(saved_values, "prev_dendrite_candidate_correlation");
  at::Tensor best_score = tensor_attr_if_any(saved_values, "best_score");
  at::Tensor previous = tensor_attr_if_any(saved_values, "previous_best_score");
  at::Tensor indexes = tensor_attr_if_any(saved_values, "indexes_of_best");
  at::Tensor nodes = tensor_attr_if_any(saved_values, "nodes_best_improved_this_epoch");
  at::Tensor initialized = tensor_attr_if_any(saved_values, "initialized");
  at::Tensor epoch_flag = tensor_attr_if_any(saved_values, "best_score_improved_this_epoch");
  at::Tensor step_flag = tensor_attr_if_any(saved_values, "best_score_improved_this_time_step");
  if (!initialized.defined() || !raw_long(epoch_flag) || !raw_long(step_flag)) return false;
  for (const at::Tensor* t : {&correlation, &best_score, &previous}) {
    if (!raw_float(*t) || t->scalar_type() != best_score.scalar_type() ||
        t->sizes() != best_score.sizes()) {
      return false;
    }
  }
  for (const at::Tensor* t : {&indexes, &nodes}) {
    if (!raw_long(*t) || t->sizes() != best_score.sizes()) return false;
  }
  if (has_nan(correlation) || has_nan(best_score) || has_nan(previous)) return false;
  return with_float_type(best_score.scalar_type(), [&](auto* tag) {
    using scalar_t = std::remove_pointer_t<decltype(tag)>;
    const int64_t n = best_score.numel();
    const scalar_t* corr = correlation.data_ptr<scalar_t>();
    scalar_t* best = best_score.data_ptr<scalar_t>();
    scalar_t* prev = previous.data_ptr<scalar_t>();
    int64_t* index = indexes.data_ptr<int64_t>();
    // Maxima and row indices of (best_score, |correlation|): row 1 only
    // where the current score is strictly higher.
    std::vector<int64_t> best_indices(static_cast<size_t>(n));
    for (int64_t k = 0; k < n; ++k) {
      const scalar_t current = std::abs(corr[k]);
      const bool higher = current > best[k];
      best_indices[k] = higher ? 1 : 0;
      if (higher) best[k] = current;
    }
    count_write(best_score);
    // dendrite_score_beats_current_best, the raw threshold read only when
    // the fraction test passed.
    py::object keep = improvement_keep();
    scalar_t keep_v;
    bool beaten = false;
    if (plain_number(keep, keep_v)) {
      for (int64_t k = 0; k < n; ++k) beaten |= best[k] * keep_v > prev[k];
    } else {
      beaten = (best_score * scalar_of(keep)).gt(previous).any().item<bool>();
    }
    if (beaten) {
      py::object raw = cfg_get(TG_NAME("get_tvl_improvement_threshold_raw"));
      scalar_t raw_v;
      if (plain_number(raw, raw_v)) {
        beaten = false;
        for (int64_t k = 0; k < n; ++k) beaten |= best[k] - raw_v > prev[k];
      } else {
        beaten = (best_score - scalar_of(raw)).gt(previous).any().item<bool>();
      }
    }
    const bool accepted = beaten || item_is_zero(initialized);
    if (accepted) {
      if (first_is_zero(epoch_flag) && cfg_flag(TG_NAME("get_verbose"))) {
        say_score(saved_values, previous, best_score);
      }
      set_first(epoch_flag, 1);
      set_first(step_flag, 1);
      int64_t* counts = nodes.data_ptr<int64_t>();
      for (int64_t k = 0; k < n; ++k) {
        index[k] = best_indices[k];
        counts[k] += index[k];
        prev[k] = best[k] < prev[k] ? prev[k] : best[k];
      }
      count_write(indexes);
      count_write(nodes);
      count_write(previous);
    } else {
      set_first(step_flag, 0);
      for (int64_t k = 0; k < n; ++k) index[k] *= 0;
      count_write(indexes);
    }
    return true;
  });
}

void check_new_best_score(py::handle saved_values) {
  if (check_new_best_score_raw(saved_values)) return;
  auto [new_best_score, best_indices] = best_of(saved_values);
  at::Tensor best_score = tensor_attr(saved_values, TG_NAME("best_score"));
  best_score.copy_(new_best_score);
  at::Tensor previous = tensor_attr(saved_values, TG_NAME("previous_best_score"));
  at::Tensor beat_best = beats_current_best(best_score, previous);
  const bool accepted =
      beat_best.item<bool>() || item_is_zero(tensor_attr(saved_values, TG_NAME("initialized")));
  // Each field is read where it is first used, so that a missing one stops
  // the check at that point, after the writes that come before it.
  if (accepted) {
    at::Tensor epoch_flag = tensor_attr(saved_values, TG_NAME("best_score_improved_this_epoch"));
    if (item_is_zero(epoch_flag.select(0, 0)) && cfg_flag(TG_NAME("get_verbose"))) {
      say_score(saved_values, previous, best_score);
    }
    epoch_flag.select(0, 0).copy_(at::scalar_tensor(1, at::kLong));
    tensor_attr(saved_values, TG_NAME("best_score_improved_this_time_step"))
        .select(0, 0)
        .copy_(at::scalar_tensor(1, at::kLong));
    at::Tensor indexes = tensor_attr(saved_values, TG_NAME("indexes_of_best"));
    indexes.copy_(best_indices);
    tensor_attr(saved_values, TG_NAME("nodes_best_improved_this_epoch")).add_(indexes);
    previous.copy_(at::maximum(best_score, previous).detach());
  } else {
    tensor_attr(saved_values, TG_NAME("best_score_improved_this_time_step"))
        .select(0, 0)
        .copy_(at::scalar_tensor(0, at::kLong));
    at::Tensor indexes = tensor_attr(saved_values, TG_NAME("indexes_of_best"));
    indexes.copy_(indexes * 0);
  }
}

// ---------------------------------------------------------------------------
// Running correlation statistics.

// The per-neuron values one statistics update folds in: the reductions of
// the step's detached inputs over the non-neuron dimensions. The sum of the
// error is the one the normal-pass average also takes.
struct StepStats {
  at::Tensor loss_sum, error_sum, outs_mean, covariance;
};

StepStats step_stats(const at::Tensor& dendrite_outs, const at::Tensor& covariance,
                     const at::Tensor& loss, const at::Tensor& last_parent_d,
                     const std::vector<int64_t>& dims, const at::Tensor& error_sum = {}) {
  at::NoGradGuard no_grad;
  return {sum_over(loss.detach(), dims),
          error_sum.defined() ? error_sum : sum_over(last_parent_d.detach(), dims),
          mean_over(dendrite_outs.detach(), dims), covariance.detach()};
}

StepStats step_stats(py::handle dendrite_outs, py::handle covariance, py::handle loss,
                     py::handle last_parent_d, py::handle math_tuple) {
  return step_stats(as_tensor(dendrite_outs), as_tensor(covariance), as_tensor(loss),
                    as_tensor(last_parent_d), dims_of(math_tuple));
}

const char* const kFolded[] = {"candidate_grad_average_for_scaling", "main_grad_average_for_scaling",
                               "prev_dendrite_candidate_average",
                               "prev_dendrite_candidate_correlation"};

// One exact cumulative-mean step: ((old * n) + x) / (n + 1.0), n the counter
// tensor itself.
void averages_initial(py::handle saved_values, const StepStats& in) {
  at::NoGradGuard no_grad;
  at::Tensor n = tensor_attr(saved_values, TG_NAME("initialized"));
  const at::Tensor* xs[] = {&in.loss_sum, &in.error_sum, &in.outs_mean, &in.covariance};
  for (int k = 0; k < 4; ++k) {
    at::Tensor stat = tensor_attr(saved_values, kFolded[k]);
    stat.copy_((stat.detach() * n + *xs[k]) / (n + 1.0));
  }
  for (const char* name : {"best_score", "previous_best_score"}) {
    at::Tensor score = tensor_attr(saved_values, name);
    score.copy_(score.detach() * 0);
  }
  tensor_attr(saved_values, TG_NAME("running_scalar")).fill_(1.0);
  n.copy_(n.detach() + 1.0);
}

// One moving-average step with factor 0.99 and its complement 1 - 0.99 as
// computed in double precision.
void averages_moving(py::handle saved_values, const StepStats& in) {
  at::NoGradGuard no_grad;
  const double factor = 0.99;
  const double complement = 1.0 - factor;
  at::Tensor stats[4];
  for (int k = 0; k < 4; ++k) stats[k] = tensor_attr_if_any(saved_values, kFolded[k]);
  const at::Tensor* xs[] = {&in.loss_sum, &in.error_sum, &in.outs_mean, &in.covariance};
  // One pass over the neurons where every statistic and every input is a
  // plain CPU tensor of one float type and one shape: the same operations,
  // element by element, as the ATen form below.
  bool raw = true;
  for (int k = 0; k < 4 && raw; ++k) {
    raw = raw_float(stats[k]) && raw_float(*xs[k]) &&
          stats[k].scalar_type() == stats[0].scalar_type() &&
          xs[k]->scalar_type() == stats[0].scalar_type() && stats[k].sizes() == stats[0].sizes() &&
          xs[k]->sizes() == stats[0].sizes();
  }
  if (raw) {
    // The correlation gets storage of its own: views taken of it earlier
    // keep the old values.
    at::Tensor correlation = at::empty(stats[3].sizes(), stats[3].options());
    with_float_type(stats[0].scalar_type(), [&](auto* tag) {
      using scalar_t = std::remove_pointer_t<decltype(tag)>;
      const scalar_t f = static_cast<scalar_t>(factor), c = static_cast<scalar_t>(complement);
      const int64_t n = stats[0].numel();
      for (int k = 0; k < 3; ++k) {
        scalar_t* stat = stats[k].data_ptr<scalar_t>();
        const scalar_t* x = xs[k]->data_ptr<scalar_t>();
        for (int64_t j = 0; j < n; ++j) stat[j] = stat[j] * f + x[j] * c;
        count_write(stats[k]);
      }
      const scalar_t* old = stats[3].data_ptr<scalar_t>();
      const scalar_t* x = xs[3]->data_ptr<scalar_t>();
      scalar_t* fresh = correlation.data_ptr<scalar_t>();
      for (int64_t j = 0; j < n; ++j) fresh[j] = old[j] * f + x[j] * c;
      return 0;
    });
    stats[3].set_data(correlation);
    return;
  }
  // Each statistic read as it is folded: a missing one stops the step there.
  for (int k = 0; k < 3; ++k) {
    at::Tensor stat = tensor_attr(saved_values, kFolded[k]);
    stat.copy_(stat.detach() * factor + *xs[k] * complement);
  }
  at::Tensor correlation = tensor_attr(saved_values, kFolded[3]);
  correlation.set_data(correlation.detach() * factor + in.covariance * complement);
}

void print_correlation_values(py::handle values, py::handle dendrite_outs, py::handle covariance,
                              py::handle loss, py::handle new_neuron_error) {
  say("Correlation Values:");
  say("Last Dendrite Outs:", dendrite_outs);
  say("New Neuron Error:", new_neuron_error);
  say("Current Correlations:", covariance);
  say("Loss:", loss);
  say("Initialized:", values.attr(TG_NAME("initialized")));
  for (py::handle t : {dendrite_outs, covariance, loss, new_neuron_error}) {
    if (has_nan(as_tensor(t))) {
      say("got a nan in correlation function");
      debug_stop();
      break;
    }
  }
}

// The text of an ordinary error, as print(error) shows it; false for an
// interrupt or an exit request, which must go on unchanged.
bool ordinary_error_text(std::string& text) {
  try {
    throw;
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) return false;
    text = str_of(e.value());
  } catch (const c10::Error& e) {
    text = e.what_without_backtrace();
  } catch (const std::exception& e) {
    text = e.what();
  }
  return true;
}

// 0.99 * average + (s * 0.01) / full_mult into the normal-pass average, in
// one pass where both are plain CPU tensors of one float type and shape and
// full_mult is a Python int or float.
void fold_normal_pass(const at::Tensor& average, const at::Tensor& s, py::handle full_mult) {
  if (raw_float(average) && raw_float(s) && s.scalar_type() == average.scalar_type() &&
      s.sizes() == average.sizes()) {
    const bool done = with_float_type(average.scalar_type(), [&](auto* tag) {
      using scalar_t = std::remove_pointer_t<decltype(tag)>;
      scalar_t divisor;
      if (!plain_number(full_mult, divisor)) return false;
      const scalar_t keep = static_cast<scalar_t>(0.99), part = static_cast<scalar_t>(0.01);
      scalar_t* a = average.data_ptr<scalar_t>();
      const scalar_t* x = s.data_ptr<scalar_t>();
      for (int64_t j = 0, n = average.numel(); j < n; ++j) a[j] = a[j] * keep + (x[j] * part) / divisor;
      count_write(average);
      return true;
    });
    if (done) return;
  }
  average.copy_(average * 0.99 + (s * 0.01) / scalar_of(full_mult));
}

// update_running_averages; `stats` holds the step's reductions when the
// caller has them already (they are the same operations on the same data).
void running_averages(py::object new_neuron_error, py::object dendrite_outs, py::object loss,
                      py::object values, py::object math_tuple, py::object full_mult,
                      py::object covariance, const StepStats* stats) {
  at::Tensor error_sum;
  try {
    {
      at::NoGradGuard no_grad;
      error_sum = stats != nullptr ? stats->error_sum
                                   : sum_over(as_tensor(new_neuron_error).detach(), dims_of(math_tuple));
      fold_normal_pass(tensor_attr(values, TG_NAME("normal_pass_average_d")), error_sum, full_mult);
    }
    if (cfg_flag(TG_NAME("get_dpp_verbose"))) {
      say("no error with");
      say(new_neuron_error.attr("shape"));
      say(values.attr("this_node_index"));
      say(math_tuple);
      say(full_mult);
    }
  } catch (...) {
    std::string text;
    if (!ordinary_error_text(text)) throw;
    say(text);
    say("Error with type shape in " + str_of(values.attr(TG_NAME("layer_name"))));
    say(new_neuron_error.attr("shape"));
    say(values.attr("this_node_index"));
    say(math_tuple);
    say(full_mult);
    debug_stop();
    // A failed update ends the run as a failure.
    py::module_::import("sys").attr("exit")(1);
    return;
  }
  if (cfg_flag(TG_NAME("get_learn_dendrites_live"))) {
    at::NoGradGuard no_grad;
    at::Tensor new_value =
        tensor_attr(values, TG_NAME("normal_pass_average_d")).detach().clone() / scalar_of(full_mult);
    tensor_attr(values, TG_NAME("parents_average_d_vector")).copy_(new_value);
    values.attr("parents_average_d_vector").attr("requires_grad") = false;
  }
  py::object n = values.attr(TG_NAME("initialized")).attr(TG_NAME("item"))();
  py::object limit = cfg_get(TG_NAME("get_initial_correlation_batches"));
  const bool initial = n < limit;
  StepStats own;
  if (stats == nullptr) {
    own = step_stats(as_tensor(dendrite_outs), as_tensor(covariance), as_tensor(loss),
                     as_tensor(new_neuron_error), dims_of(math_tuple), error_sum);
    stats = &own;
  }
  if (initial) {
    averages_initial(values, *stats);
  } else {
    averages_moving(values, *stats);
  }
  if (cfg_flag(TG_NAME("get_extra_verbose"))) {
    print_correlation_values(values, dendrite_outs, covariance, loss, new_neuron_error);
  }
}

void update_running_averages(py::object new_neuron_error, py::object dendrite_outs, py::object loss,
                             py::object values, py::object math_tuple, py::object full_mult,
                             py::object covariance) {
  running_averages(new_neuron_error, dendrite_outs, loss, values, math_tuple, full_mult, covariance,
                   nullptr);
}

// ---------------------------------------------------------------------------
// Candidate loss and gradient step.

at::Tensor covariance_loss(const at::Tensor& current_cov, const at::Tensor& error,
                           const at::Tensor& average_error, const at::Tensor& output) {
  return (output * at::sign(current_cov)) * (error - average_error);
}

// The oldest waiting pair of one tracker, read as get_cc_loss reads it, and
// what the loss is built from.
struct Pair {
  py::object error_queue, output_queue;  // the queues the pair was read from
  py::object output;                     // the queued output, with its graph
  at::Tensor parent_d;                   // this step's own copy of the error
  at::Tensor out, average_parent_d;
  py::object math_tuple, view_tuple, full_mult;
  std::vector<int64_t> dims, view;
};

Pair read_pair(py::handle values) {
  Pair p;
  py::object device_index = values.attr(TG_NAME("device"));
  at::NoGradGuard no_grad;
  check_dendrite_outs(values, device_index);
  p.error_queue = values.attr(TG_NAME("current_parent_d"))[device_index];
  p.parent_d = as_tensor(p.error_queue[py::int_(0)]).detach().clone();
  p.output_queue = values.attr(TG_NAME("dendrite_outs"))[device_index];
  p.output = p.output_queue[py::int_(0)];
  p.out = as_tensor(p.output);
  py::tuple triple = get_tuples_and_mult(py::cast(p.parent_d), values);
  p.math_tuple = triple[0];
  p.view_tuple = triple[1];
  p.full_mult = triple[2];
  p.dims = dims_of(p.math_tuple);
  p.view = dims_of(p.view_tuple);
  p.average_parent_d = mean_over(p.parent_d, p.dims);
  return p;
}

at::Tensor loss_of(const Pair& p, const at::Tensor& correlation) {
  return covariance_loss(correlation.view(p.view), p.parent_d, p.average_parent_d.view(p.view),
                         p.out);
}

py::tuple get_cc_loss(py::handle values) {
  Pair p = read_pair(values);
  at::Tensor loss = loss_of(p, tensor_attr(values, TG_NAME("prev_dendrite_candidate_correlation")));
  py::tuple update_data;
  {
    at::NoGradGuard no_grad;
    // parent_d is already this step's own copy, and nothing writes into the
    // loss, so both are handed on detached; the output, which the host's
    // queue and maps still hold, is copied.
    update_data = py::make_tuple(py::cast(p.parent_d.detach()),
                                 py::cast(p.out.detach().clone()), py::cast(loss.detach()),
                                 values, p.math_tuple, p.full_mult, p.view_tuple);
    check_new_best_score(values);
  }
  return py::make_tuple(py::cast(loss.sum()), update_data);
}

// The candidate loss, its gradient at the candidate output and the
// covariance product of one step, computed in one pass over the elements
// without building the loss's graph. For the sum of the loss
// (output * s) * (error - mean error), with s the sign of the neuron's
// correlation, the graph would hand the output the gradient
// (1 * (error - mean error)) * s; the covariance product is
// |(output - mean output) * (error - mean error)|.
struct Fused {
  at::Tensor loss, grad, product, outs_mean;
};

// Whether the fused pass gives exactly what the graph and ATen would: the
// output is a plain tensor with a graph of its own, no hooks and no retained
// gradient, recorded in grad mode; error, output and correlation are plain
// contiguous CPU tensors of one float type; error and output have one shape
// and one neuron dimension, which the correlation matches without
// broadcasting; the correlation needs no gradient. Anomaly detection, which
// names the graph node that produced a NaN, takes the graph; so do
// saved-tensor hooks (torch.autograd.graph.saved_tensors_hooks), which must
// see every tensor that the loss's graph saves, and a Python dispatch mode,
// which must see every operation. Inference mode records no graph whatever
// grad mode says: the loss then has none and its backward fails, as in the
// plain form.
bool fusable(const Pair& p, const at::Tensor& correlation) {
  if (!at::GradMode::is_enabled() || c10::InferenceMode::is_enabled() ||
      torch::autograd::AnomalyMode::is_enabled() ||
      !at::SavedTensorDefaultHooks::get_tls_state().stack.empty() || dispatch_mode_active() ||
      !THPVariable_CheckExact(p.output.ptr())) {
    return false;
  }
  const at::Tensor& out = p.out;
  if (!out.requires_grad() || !out.grad_fn() || out.retains_grad()) return false;
  if (!raw_float(out) || !raw_float(p.parent_d) || !raw_float(correlation) ||
      !raw_float(p.average_parent_d) || correlation.requires_grad()) {
    return false;
  }
  const at::ScalarType type = out.scalar_type();
  if (p.parent_d.scalar_type() != type || correlation.scalar_type() != type ||
      p.average_parent_d.scalar_type() != type || out.sizes() != p.parent_d.sizes()) {
    return false;
  }
  const int64_t neuron_dim = neuron_dim_of(p.view);
  if (neuron_dim < 0 || static_cast<int64_t>(p.view.size()) != out.dim()) return false;
  const int64_t neurons = out.size(neuron_dim);
  if (correlation.numel() != neurons || p.average_parent_d.numel() != neurons) return false;
  py::object hooks = getattr_or_none(p.output, TG_NAME("_backward_hooks"));
  return hooks.is_none() || (PyDict_Check(hooks.ptr()) && PyDict_Size(hooks.ptr()) == 0);
}

// Lanes of 16 bytes, four floats or two doubles (GCC and Clang vector extensions),
// with integer lanes of the same width for the sign bit.
template <typename scalar_t>
struct Lanes;
template <>
struct Lanes<float> {
  typedef float vec __attribute__((vector_size(16)));
  typedef int32_t bits __attribute__((vector_size(16)));
};
template <>
struct Lanes<double> {
  typedef double vec __attribute__((vector_size(16)));
  typedef int64_t bits __attribute__((vector_size(16)));
};

template <typename V, typename scalar_t>
V broadcast(scalar_t x) {
  V v;
  for (size_t i = 0; i < sizeof(V) / sizeof(scalar_t); ++i) v[i] = x;
  return v;
}

// The fused pass over `count` elements of one neuron (sign s, mean error
// me, mean output mo), a vector of lanes at a time: each lane gets exactly
// the operation its element gets alone (abs clears the sign bit, as fabs).
template <typename scalar_t>
void fused_elements(const scalar_t* o, const scalar_t* e, scalar_t* loss, scalar_t* grad,
                    scalar_t* product, int64_t count, scalar_t s, scalar_t me, scalar_t mo) {
  using V = typename Lanes<scalar_t>::vec;
  using B = typename Lanes<scalar_t>::bits;
  constexpr int64_t lanes = sizeof(V) / sizeof(scalar_t);
  const scalar_t one = 1;
  int64_t k = 0;
  if (count >= lanes) {
    const V vs = broadcast<V>(s), vme = broadcast<V>(me), vmo = broadcast<V>(mo);
    const V vone = broadcast<V>(one);
    using lane_int = std::remove_reference_t<decltype(B{}[0])>;
    const B magnitude = broadcast<B>(static_cast<lane_int>(~(lane_int(1) << (8 * sizeof(lane_int) - 1))));
    for (; k + lanes <= count; k += lanes) {
      V vo, ve;
      std::memcpy(&vo, o + k, sizeof vo);
      std::memcpy(&ve, e + k, sizeof ve);
      const V centred = ve - vme;
      const V l = (vo * vs) * centred;
      const V g = (vone * centred) * vs;
      const V d = (vo - vmo) * centred;
      B d_bits;
      std::memcpy(&d_bits, &d, sizeof d);
      d_bits &= magnitude;
      V p;
      std::memcpy(&p, &d_bits, sizeof p);
      std::memcpy(loss + k, &l, sizeof l);
      std::memcpy(grad + k, &g, sizeof g);
      std::memcpy(product + k, &p, sizeof p);
    }
  }
  for (; k < count; ++k) {
    const scalar_t centred = e[k] - me;
    loss[k] = (o[k] * s) * centred;
    grad[k] = (one * centred) * s;
    product[k] = std::abs((o[k] - mo) * centred);
  }
}

Fused fused_pass(const Pair& p, const at::Tensor& correlation) {
  at::NoGradGuard no_grad;
  Fused f;
  const at::Tensor out = p.out.detach();
  f.outs_mean = mean_over(out, p.dims).contiguous();
  const at::Tensor sign = at::sign(correlation).contiguous();
  f.loss = at::empty(out.sizes(), out.options());
  f.grad = at::empty(out.sizes(), out.options());
  f.product = at::empty(out.sizes(), out.options());
  const int64_t neuron_dim = neuron_dim_of(p.view);  // fusable: one -1, ones elsewhere
  const int64_t neurons = out.size(neuron_dim);
  int64_t inner = 1;
  for (int64_t d = neuron_dim + 1; d < out.dim(); ++d) inner *= out.size(d);
  with_float_type(out.scalar_type(), [&](auto* tag) {
    using scalar_t = std::remove_pointer_t<decltype(tag)>;
    const scalar_t* o = out.data_ptr<scalar_t>();
    const scalar_t* e = p.parent_d.data_ptr<scalar_t>();
    const scalar_t* s = sign.data_ptr<scalar_t>();
    const scalar_t* mean_e = p.average_parent_d.data_ptr<scalar_t>();
    const scalar_t* mean_o = f.outs_mean.data_ptr<scalar_t>();
    scalar_t* loss = f.loss.data_ptr<scalar_t>();
    scalar_t* grad = f.grad.data_ptr<scalar_t>();
    scalar_t* product = f.product.data_ptr<scalar_t>();
    const int64_t total = out.numel();
    for (int64_t k = 0; k < total; k += inner) {
      const int64_t neuron = (k / inner) % neurons;
      fused_elements(o + k, e + k, loss + k, grad + k, product + k, inner, s[neuron],
                     mean_e[neuron], mean_o[neuron]);
    }
    return 0;
  });
  return f;
}

// The layer name is read for each line that shows it, after the lines
// before it are out, and joined to the last line with the host's `+`.
void covariance_messages(py::handle values) {
  say("Covariance contains NaN values.");
  say(percent_format("For layer: %s", values.attr(TG_NAME("layer_name"))));
  py::object advice = add(py::str("Try not adding dendrites here with GTL.cfg.append_module_ids_to_track(['"),
                          values.attr(TG_NAME("layer_name")));
  say(add(advice, py::str("'])")));
  debug_stop();
}

void apply_tg_grads(py::handle self) {
  py::object values = self.attr(TG_NAME("dendrite_values"))[py::int_(0)];
  Pair p = read_pair(values);
  at::Tensor correlation = tensor_attr(values, TG_NAME("prev_dendrite_candidate_correlation"));
  const bool fused = fusable(p, correlation);
  Fused f;
  at::Tensor root, loss, outs;
  if (fused) {
    f = fused_pass(p, correlation);
    loss = f.loss;
    outs = p.out.detach();
  } else {
    at::Tensor graph_loss = loss_of(p, correlation);
    root = graph_loss.sum();
    at::NoGradGuard no_grad;
    loss = graph_loss.detach();
    outs = p.out.detach().clone();
  }
  {
    at::NoGradGuard no_grad;
    check_new_best_score(values);
  }
  // The backward pass frees the pair's graph: from then on the pair leaves
  // the queues (with the pairs of the other candidate slots from this step),
  // whether the rest of the step runs through or raises. A loss without a
  // graph (grad mode off, inference mode, an output that needs no gradient)
  // makes the backward fail before it runs any node: the pair is intact
  // then and stays queued.
  const bool has_graph = fused || root.grad_fn() != nullptr;
  auto drop_pair = [&] {
    drop_head(p.error_queue);
    drop_head(p.output_queue);
    upkeep_other_slots(self, /*whole_queues=*/false);
  };
  try {
    py::gil_scoped_release released;  // the engine takes the GIL for Python hooks
    if (fused) {
      p.out.backward(f.grad);
    } else {
      root.backward();
    }
  } catch (...) {
    if (!has_graph) throw;
    try {
      drop_pair();
    } catch (py::error_already_set&) {
      // the backward pass's own error is the one to report
    }
    throw;
  }
  drop_pair();

  at::Tensor cov;
  {
    at::NoGradGuard no_grad;
    const bool by_mean = cfg_flag(TG_NAME("get_correlations_by_mean"));
    at::Tensor product;
    if (fused) {
      product = f.product;
    } else {
      at::Tensor average_outs = mean_over(outs, p.dims);
      at::Tensor centered_dendrites = outs - average_outs.view(p.view);
      at::Tensor centered_parent = p.parent_d - p.average_parent_d.view(p.view);
      product = at::abs(centered_dendrites * centered_parent);
    }
    cov = (by_mean ? mean_over(product, p.dims) : sum_over(product, p.dims)).detach();
    if (has_nan_or_inf(cov)) covariance_messages(values);
  }
  py::object covariance = py::cast(cov);
  if (fused) {
    StepStats stats;
    {
      at::NoGradGuard no_grad;
      stats = {sum_over(loss, p.dims), sum_over(p.parent_d, p.dims), f.outs_mean, cov};
    }
    running_averages(py::cast(p.parent_d), py::cast(outs), py::cast(loss), values, p.math_tuple,
                     p.full_mult, covariance, &stats);
  } else {
    running_averages(py::cast(p.parent_d), py::cast(outs), py::cast(loss), values, p.math_tuple,
                     p.full_mult, covariance, nullptr);
  }
}

}  // namespace

void bind_loss(py::module_& m) {
  m.def("covariance_loss", &covariance_loss,
        TG_DOC("covariance_loss(current_cov, error, average_error, output)",
               "The per-element candidate loss from the covariance of the candidate output with the neuron "
               "error."),
        py::arg("current_cov"), py::arg("error"), py::arg("average_error"), py::arg("output"));
  m.def("get_cc_loss", &get_cc_loss,
        TG_DOC("get_cc_loss(dendrite_values)",
               "Forms the candidate loss of one value tracker's oldest queued pair; returns (loss, update_data)."),
        py::arg("dendrite_values"));
  m.def("apply_tg_grads", &apply_tg_grads,
        TG_DOC("apply_tg_grads(self)",
               "After the backward pass: forms the dendrite module's candidate loss, runs its backward pass and "
               "updates the statistics."),
        py::arg("self"));
}

void bind_statistics(py::module_& m) {
  m.def("update_running_averages", &update_running_averages,
        TG_DOC("update_running_averages(new_neuron_error, dendrite_outs, loss, values, math_tuple, full_mult, "
               "covariance)",
               "Updates the value tracker's running statistics with one step's error, output, loss and "
               "covariance."),
        py::arg("new_neuron_error"),
        py::arg("dendrite_outs"), py::arg("loss"), py::arg("values"), py::arg("math_tuple"),
        py::arg("full_mult"), py::arg("covariance"));
  // The two averaging steps share their parameters.
  struct Averaging {
    const char* name;
    void (*step)(py::handle, const StepStats&);
    const char* doc;
  };
  for (auto [name, step, doc] :
       {Averaging{"update_saved_values_averages_initial", &averages_initial,
                  TG_DOC("update_saved_values_averages_initial(saved_values, dendrite_outs, covariance, loss, "
                         "last_parent_d, math_tuple)",
                         "One exact cumulative-mean step of the value tracker's statistics.")},
        Averaging{"update_saved_values_averages", &averages_moving,
                  TG_DOC("update_saved_values_averages(saved_values, dendrite_outs, covariance, loss, "
                         "last_parent_d, math_tuple)",
                         "One moving-average step of the value tracker's statistics.")}}) {
    m.def(name,
          [step = step](py::handle saved_values, py::handle dendrite_outs, py::handle covariance,
                        py::handle loss, py::handle last_parent_d, py::handle math_tuple) {
            step(saved_values,
                 step_stats(dendrite_outs, covariance, loss, last_parent_d, math_tuple));
          },
          doc, py::arg("saved_values"), py::arg("dendrite_outs"), py::arg("covariance"),
          py::arg("loss"), py::arg("last_parent_d"), py::arg("math_tuple"));
  }
  m.def("print_correlation_values", &print_correlation_values,
        TG_DOC("print_correlation_values(values, dendrite_outs, covariance, loss, new_neuron_error)",
               "Prints the value tracker's statistics and this step's values (the extra-verbose dump)."),
        py::arg("values"),
        py::arg("dendrite_outs"), py::arg("covariance"), py::arg("loss"),
        py::arg("new_neuron_error"));
}

void bind_best(py::module_& m) {
  m.def("new_best", &new_best,
        TG_DOC("new_best(saved_values)",
               "Returns the per-neuron maxima of the best and the current scores, and which one each came from."),
        py::arg("saved_values"));
  m.def("dendrite_score_beats_current_best",
        [](const at::Tensor& new_score, const at::Tensor& old_score) {
          return beats_current_best(new_score, old_score);
        },
        TG_DOC("dendrite_score_beats_current_best(new_score, old_score)",
               "Whether some neuron's new score beats its old one by the required fraction and some neuron's "
               "by the required raw amount."),
        py::arg("new_score"), py::arg("old_score"));
  m.def("check_new_best_score", &check_new_best_score,
        TG_DOC("check_new_best_score(saved_values)",
               "Raises the value tracker's best scores to its current ones and marks an accepted improvement."),
        py::arg("saved_values"));
}

}  // namespace tg::dendrites
