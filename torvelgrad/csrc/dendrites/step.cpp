// Candidate loss and gradient step; running correlation statistics;
// best-score tracking.
#include "dendrites.h"
#include "step_math.h"

namespace tg::dendrites {
namespace {

// ---------------------------------------------------------------------------
// Best-score tracking.

// (maxima, indices) of the stored best scores and the current scores.
std::tuple<at::Tensor, at::Tensor> best_of(py::handle saved_values) {
  at::NoGradGuard no_grad;  // the scores are statistics, never part of a graph
  at::Tensor temp_abs = tensor_attr(saved_values, "prev_dendrite_candidate_correlation").detach().abs();
  at::Tensor stacked = at::stack({tensor_attr(saved_values, "best_score"), temp_abs});
  return at::max(stacked, 0);
}

py::tuple new_best(py::handle saved_values) {
  auto [maxima, indices] = best_of(saved_values);
  return py::make_tuple(py::cast(maxima), py::cast(indices));
}

at::Tensor beats_current_best(const at::Tensor& new_score, const at::Tensor& old_score) {
  py::object threshold = cfg_get("get_tvl_improvement_threshold");
  py::object keep = py::reinterpret_steal<py::object>(
      PyNumber_Subtract(py::float_(1.0).ptr(), threshold.ptr()));
  if (!keep) throw py::error_already_set();
  at::Tensor beaten = (new_score * scalar_of(keep)).gt(old_score).any();
  if (!beaten.item<bool>()) return beaten;
  c10::Scalar raw = scalar_of(cfg_get("get_tvl_improvement_threshold_raw"));
  return (new_score - raw).gt(old_score).any();
}

bool item_is_zero(const at::Tensor& t) {
  c10::Scalar v = t.item();
  return v.isIntegral(/*includeBool=*/true) ? v.toLong() == 0 : v.toDouble() == 0.0;
}

void check_new_best_score(py::handle saved_values) {
  auto [new_best_score, best_indices] = best_of(saved_values);
  at::Tensor best_score = tensor_attr(saved_values, "best_score");
  best_score.copy_(new_best_score);
  at::Tensor previous = tensor_attr(saved_values, "previous_best_score");
  at::Tensor beat_best = beats_current_best(best_score, previous);
  const bool accepted =
      beat_best.item<bool>() || item_is_zero(tensor_attr(saved_values, "initialized"));
  at::Tensor step_flag = tensor_attr(saved_values, "best_score_improved_this_time_step");
  at::Tensor indexes = tensor_attr(saved_values, "indexes_of_best");
  if (accepted) {
    at::Tensor epoch_flag = tensor_attr(saved_values, "best_score_improved_this_epoch");
    if (item_is_zero(epoch_flag.select(0, 0)) && cfg_flag("get_verbose")) {
      py::object initialized = saved_values.attr("initialized").attr("item")();
      say(py::str("Score from {:.16f} to {:.16f} for {} with initialized {:d}")
              .format(previous.mean().item<double>(), best_score.mean().item<double>(),
                      saved_values.attr("layer_name"), initialized));
    }
    epoch_flag.select(0, 0).copy_(at::scalar_tensor(1, at::kLong));
    step_flag.select(0, 0).copy_(at::scalar_tensor(1, at::kLong));
    indexes.copy_(best_indices);
    tensor_attr(saved_values, "nodes_best_improved_this_epoch").add_(indexes);
    previous.copy_(at::maximum(best_score, previous).detach());
  } else {
    step_flag.select(0, 0).copy_(at::scalar_tensor(0, at::kLong));
    indexes.copy_(indexes * 0);
  }
}

// ---------------------------------------------------------------------------
// Running correlation statistics.

// The inputs of one statistics update, read once from the step's objects.
struct StepInputs {
  at::Tensor dendrite_outs, covariance, loss, last_parent_d;
  std::vector<int64_t> dims;
};

StepInputs step_inputs(py::handle dendrite_outs, py::handle covariance, py::handle loss,
                       py::handle last_parent_d, py::handle math_tuple) {
  return {as_tensor(dendrite_outs).detach(), as_tensor(covariance).detach(),
          as_tensor(loss).detach(), as_tensor(last_parent_d).detach(), dims_of(math_tuple)};
}

// One exact cumulative-mean step: ((old * n) + x) / (n + 1.0), n the counter
// tensor itself.
void averages_initial(py::handle saved_values, const StepInputs& in) {
  at::NoGradGuard no_grad;
  at::Tensor n = tensor_attr(saved_values, "initialized");
  auto fold = [&](const char* name, const at::Tensor& x) {
    at::Tensor stat = tensor_attr(saved_values, name);
    stat.copy_((stat.detach() * n + x) / (n + 1.0));
  };
  fold("candidate_grad_average_for_scaling", sum_over(in.loss, in.dims));
  fold("main_grad_average_for_scaling", sum_over(in.last_parent_d, in.dims));
  fold("prev_dendrite_candidate_average", mean_over(in.dendrite_outs, in.dims));
  fold("prev_dendrite_candidate_correlation", in.covariance);
  for (const char* name : {"best_score", "previous_best_score"}) {
    at::Tensor score = tensor_attr(saved_values, name);
    score.copy_(score.detach() * 0);
  }
  tensor_attr(saved_values, "running_scalar").fill_(1.0);
  n.copy_(n.detach() + 1.0);
}

// One moving-average step with factor 0.99 and its complement 1 - 0.99 as
// computed in double precision.
void averages_moving(py::handle saved_values, const StepInputs& in) {
  at::NoGradGuard no_grad;
  const double factor = 0.99;
  const double complement = 1.0 - factor;
  auto fold = [&](const char* name, const at::Tensor& x) {
    at::Tensor stat = tensor_attr(saved_values, name);
    stat.copy_(stat.detach() * factor + x * complement);
  };
  fold("candidate_grad_average_for_scaling", sum_over(in.loss, in.dims));
  fold("main_grad_average_for_scaling", sum_over(in.last_parent_d, in.dims));
  fold("prev_dendrite_candidate_average", mean_over(in.dendrite_outs, in.dims));
  // The correlation gets storage of its own: views taken of it earlier keep
  // the old values.
  at::Tensor correlation = tensor_attr(saved_values, "prev_dendrite_candidate_correlation");
  correlation.set_data(correlation.detach() * factor + in.covariance * complement);
}

void print_correlation_values(py::handle values, py::handle dendrite_outs, py::handle covariance,
                              py::handle loss, py::handle new_neuron_error) {
  say("Correlation Values:");
  say("Last Dendrite Outs:", dendrite_outs);
  say("New Neuron Error:", new_neuron_error);
  say("Current Correlations:", covariance);
  say("Loss:", loss);
  say("Initialized:", values.attr("initialized"));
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

void update_running_averages(py::object new_neuron_error, py::object dendrite_outs, py::object loss,
                             py::object values, py::object math_tuple, py::object full_mult,
                             py::object covariance) {
  try {
    {
      at::NoGradGuard no_grad;
      at::Tensor s = sum_over(as_tensor(new_neuron_error).detach(), dims_of(math_tuple));
      at::Tensor average = tensor_attr(values, "normal_pass_average_d");
      average.copy_(average * 0.99 + (s * 0.01) / scalar_of(full_mult));
    }
    if (cfg_flag("get_dpp_verbose")) {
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
    say("Error with type shape in " + str_of(values.attr("layer_name")));
    say(new_neuron_error.attr("shape"));
    say(values.attr("this_node_index"));
    say(math_tuple);
    say(full_mult);
    debug_stop();
    // A failed update ends the run as a failure.
    py::module_::import("sys").attr("exit")(1);
    return;
  }
  if (cfg_flag("get_learn_dendrites_live")) {
    at::NoGradGuard no_grad;
    at::Tensor new_value =
        tensor_attr(values, "normal_pass_average_d").detach().clone() / scalar_of(full_mult);
    tensor_attr(values, "parents_average_d_vector").copy_(new_value);
    values.attr("parents_average_d_vector").attr("requires_grad") = false;
  }
  py::object n = values.attr("initialized").attr("item")();
  py::object limit = cfg_get("get_initial_correlation_batches");
  StepInputs in = step_inputs(dendrite_outs, covariance, loss, new_neuron_error, math_tuple);
  if (n < limit) {
    averages_initial(values, in);
  } else {
    averages_moving(values, in);
  }
  if (cfg_flag("get_extra_verbose")) {
    print_correlation_values(values, dendrite_outs, covariance, loss, new_neuron_error);
  }
}

// ---------------------------------------------------------------------------
// Candidate loss and gradient step.

at::Tensor covariance_loss(const at::Tensor& current_cov, const at::Tensor& error,
                           const at::Tensor& average_error, const at::Tensor& output) {
  return (output * at::sign(current_cov)) * (error - average_error);
}

py::tuple get_cc_loss(py::handle values) {
  py::object device_index = values.attr("device");
  at::Tensor parent_d, dendrite_outs, average_parent_d;
  py::object math_tuple, view_tuple, full_mult;
  std::vector<int64_t> view;
  {
    at::NoGradGuard no_grad;
    check_dendrite_outs(values, device_index);
    parent_d = as_tensor(values.attr("current_parent_d")[device_index][py::int_(0)]).detach().clone();
    dendrite_outs = as_tensor(values.attr("dendrite_outs")[device_index][py::int_(0)]);
    py::tuple triple = get_tuples_and_mult(py::cast(parent_d), values);
    math_tuple = triple[0];
    view_tuple = triple[1];
    full_mult = triple[2];
    view = dims_of(view_tuple);
    average_parent_d = mean_over(parent_d, dims_of(math_tuple));
  }
  at::Tensor correlation = tensor_attr(values, "prev_dendrite_candidate_correlation");
  at::Tensor loss = covariance_loss(correlation.view(view), parent_d, average_parent_d.view(view),
                                    dendrite_outs);
  py::tuple update_data;
  {
    at::NoGradGuard no_grad;
    // parent_d is already this step's own copy, and nothing writes into the
    // loss, so both are handed on detached; the output, which the host's
    // queue and maps still hold, is copied.
    update_data = py::make_tuple(py::cast(parent_d.detach()),
                                 py::cast(dendrite_outs.detach().clone()),
                                 py::cast(loss.detach()), values, math_tuple, full_mult,
                                 view_tuple);
    check_new_best_score(values);
  }
  return py::make_tuple(py::cast(loss.sum()), update_data);
}

void apply_tg_grads(py::handle self) {
  py::tuple result = get_cc_loss(self.attr("dendrite_values")[py::int_(0)]);
  at::Tensor summed = as_tensor(result[0]);
  {
    py::gil_scoped_release released;  // the engine takes the GIL for Python hooks
    summed.backward();
  }
  py::tuple update_data = result[1];
  py::object new_neuron_error = update_data[0], dendrite_outs = update_data[1],
             loss = update_data[2], values = update_data[3], math_tuple = update_data[4],
             full_mult = update_data[5], view_tuple = update_data[6];
  py::object covariance;
  {
    at::NoGradGuard no_grad;
    const bool by_mean = cfg_flag("get_correlations_by_mean");
    const std::vector<int64_t> dims = dims_of(math_tuple), view = dims_of(view_tuple);
    at::Tensor outs_clean = as_tensor(dendrite_outs).detach();
    at::Tensor parent_clean = as_tensor(new_neuron_error).detach();
    at::Tensor average_parent = mean_over(parent_clean, dims);
    at::Tensor average_outs = mean_over(outs_clean, dims);
    at::Tensor centered_dendrites = outs_clean - average_outs.view(view);
    at::Tensor centered_parent = parent_clean - average_parent.view(view);
    at::Tensor product = at::abs(centered_dendrites * centered_parent);
    at::Tensor cov = (by_mean ? mean_over(product, dims) : sum_over(product, dims)).detach();
    if (has_nan_or_inf(cov)) {
      const std::string name = str_of(values.attr("layer_name"));
      say("Covariance contains NaN values.");
      say("For layer: " + name);
      say("Try not adding dendrites here with GTL.cfg.append_module_ids_to_track(['" + name +
          "'])");
      debug_stop();
    }
    covariance = py::cast(cov);
  }
  update_running_averages(new_neuron_error, dendrite_outs, loss, values, math_tuple, full_mult,
                          covariance);
  drop_head(values.attr("current_parent_d")[values.attr("device")]);
  drop_head(values.attr("dendrite_outs")[values.attr("device")]);
  // The pairs of the other candidate slots from this step go with slot 0's.
  upkeep_other_slots(self, /*whole_queues=*/false);
}

}  // namespace

void bind_loss(py::module_& m) {
  m.def("covariance_loss", &covariance_loss, py::arg("current_cov"), py::arg("error"),
        py::arg("average_error"), py::arg("output"));
  m.def("get_cc_loss", &get_cc_loss, py::arg("dendrite_values"));
  m.def("apply_tg_grads", &apply_tg_grads, py::arg("self"));
}

void bind_statistics(py::module_& m) {
  m.def("update_running_averages", &update_running_averages, py::arg("new_neuron_error"),
        py::arg("dendrite_outs"), py::arg("loss"), py::arg("values"), py::arg("math_tuple"),
        py::arg("full_mult"), py::arg("covariance"));
  // The two averaging steps share their parameters.
  for (auto [name, step] : {std::pair{"update_saved_values_averages_initial", &averages_initial},
                            std::pair{"update_saved_values_averages", &averages_moving}}) {
    m.def(name,
          [step = step](py::handle saved_values, py::handle dendrite_outs, py::handle covariance,
                        py::handle loss, py::handle last_parent_d, py::handle math_tuple) {
            step(saved_values,
                 step_inputs(dendrite_outs, covariance, loss, last_parent_d, math_tuple));
          },
          py::arg("saved_values"), py::arg("dendrite_outs"), py::arg("covariance"),
          py::arg("loss"), py::arg("last_parent_d"), py::arg("math_tuple"));
  }
  m.def("print_correlation_values", &print_correlation_values, py::arg("values"),
        py::arg("dendrite_outs"), py::arg("covariance"), py::arg("loss"),
        py::arg("new_neuron_error"));
}

void bind_best(py::module_& m) {
  m.def("new_best", &new_best, py::arg("saved_values"));
  m.def("dendrite_score_beats_current_best",
        [](const at::Tensor& new_score, const at::Tensor& old_score) {
          return beats_current_best(new_score, old_score);
        },
        py::arg("new_score"), py::arg("old_score"));
  m.def("check_new_best_score", &check_new_best_score, py::arg("saved_values"));
}

}  // namespace tg::dendrites
