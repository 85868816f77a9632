"""The settings defaults: exact names, order, values and types."""
import torvelgrad.tg_defaults as D

EXPECTED = [
    ("debugging_memory_leak", True), ("debugging_backwards_nan", True),
    ("count_training_params", False), ("no_backward_workaround", False), ("dpp_verbose", False),
    ("verbose_scores", False), ("internal_batch_norm", False), ("variable_p", 142),
    ("correlations_by_mean", True), ("grad_sum_first", True), ("default_tvl_batch", False),
    ("default_random_tvl_to_candidates", False), ("default_tvl_dropout", 0.0),
    ("candidate_grad_clipping", 0.0), ("tvl_improvement_threshold", 0.1),
    ("tvl_improvement_threshold_raw", 1e-05), ("doing_mean_best", 0), ("formula_type", 0),
    ("p_epochs_to_switch", 10), ("cap_at_n", False), ("graphing_current_scores", False),
    ("doing_thing", 0), ("learn_dendrites_live", False), ("no_extra_n_modes", False),
    ("switch_on_lr_change", False), ("initial_correlation_batches", 100),
    ("candidate_graph_mode", True), ("dendrite_graph_mode", True), ("dendrite_learn_mode", True),
    ("dendrite_update_mode", True), ("doing_dropout_for_small", True),
    ("doing_dropout_for_small_input", False), ("relu_mode", "relu"), ("sigmoid_mode", "sigmoid"),
    ("tan_h_mode", "tanH"), ("leaky_relu_mode", "leakyRelu"),
    ("no_nonlinarity_mode", "noNonliniarity"), ("softmax_top_layer_mode", "softmaxTopLayer"),
]


def test_exactly_the_38_names_in_order():
    public = [k for k in vars(D) if not k.startswith("__")]
    assert public == [name for name, _ in EXPECTED]


def test_values_and_exact_types():
    for name, value in EXPECTED:
        got = getattr(D, name)
        # bool is a subclass of int: the type itself must match (0 stays the integer 0)
        assert type(got) is type(value), name
        assert got == value, name
