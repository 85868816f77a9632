// Default values of the dendrite-training settings. torvelcore takes them in
// as the starting values of its configuration object; nothing here reads them.
#include "interop.h"

// Fills a Python module with constants: the body sets a docstring and then plain attributes, and
// binds no function or type. Each value is built here as a Python object of a chosen type, so a
// reader gets a real bool, int, float or str. The attribute names are the interface, and renaming
// one makes a lookup of the old name fail.
TG_MODULE(tg_defaults, m) {
  m.doc() = "Default values of the dendrite-training settings, which torvelcore takes in as the starting "
            "values of its configuration.";
  // Both hold Python's own True and False objects, so the attributes set from them also pass
  // identity tests such as `is True`.
  const py::bool_ yes(true), no(false);
  // Bound in this order; the integer zeros stay integers, the float zeros floats.
  m.attr("debugging_memory_leak") = yes;
  m.attr("debugging_backwards_nan") = yes;
  m.attr("count_training_params") = no;
  m.attr("no_backward_workaround") = no;
  m.attr("dpp_verbose") = no;
  m.attr("verbose_scores") = no;
  m.attr("internal_batch_norm") = no;
  m.attr("variable_p") = py::int_(142);
  m.attr("correlations_by_mean") = yes;
  m.attr("grad_sum_first") = yes;
  m.attr("default_tvl_batch") = no;
  m.attr("default_random_tvl_to_candidates") = no;
  m.attr("default_tvl_dropout") = py::float_(0.0);
  m.attr("candidate_grad_clipping") = py::float_(0.0);
  // The literal stays a double, as Python's float is; 0.1f would arrive as 0.10000000149011612.
  m.attr("tvl_improvement_threshold") = py::float_(0.1);
  m.attr("tvl_improvement_threshold_raw") = py::float_(1e-05);
  // In Python this 0 equals False but is not that object, so `is False` does not match it, unlike
  // the attributes set from `no`.
  m.attr("doing_mean_best") = py::int_(0);
  m.attr("formula_type") = py::int_(0);
  m.attr("p_epochs_to_switch") = py::int_(10);
  m.attr("cap_at_n") = no;
  m.attr("graphing_current_scores") = no;
  m.attr("doing_thing") = py::int_(0);
  m.attr("learn_dendrites_live") = no;
  m.attr("no_extra_n_modes") = no;
  m.attr("switch_on_lr_change") = no;
  m.attr("initial_correlation_batches") = py::int_(100);
  m.attr("candidate_graph_mode") = yes;
  m.attr("dendrite_graph_mode") = yes;
  m.attr("dendrite_learn_mode") = yes;
  m.attr("dendrite_update_mode") = yes;
  m.attr("doing_dropout_for_small") = yes;
  m.attr("doing_dropout_for_small_input") = no;
  // The mode values are ordinary strings, compared by exact spelling and case: "tanH" does not
  // equal "tanh".
  m.attr("relu_mode") = py::str("relu");
  m.attr("sigmoid_mode") = py::str("sigmoid");
  m.attr("tan_h_mode") = py::str("tanH");
  m.attr("leaky_relu_mode") = py::str("leakyRelu");
  m.attr("no_nonlinarity_mode") = py::str("noNonliniarity");
  m.attr("softmax_top_layer_mode") = py::str("softmaxTopLayer");
}
