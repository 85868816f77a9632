"""The candidate training step written in plain Python and torch.

Same functions, same orders of operations and same queue upkeep as the
compiled torvelgrad.tg_dendrites: the baseline of the benchmark and the
reference that the tests compare the compiled step with, to the last bit.
Settings are read from GTL (torvelcore's globals module) as the compiled
module reads them; a caller may assign another GTL to this module.
"""
import pdb
import sys

import torch

GTL = None  # bound on first use unless a caller assigned one


def _gtl():
    global GTL
    if GTL is None:
        from torvelcore import globals_torvelcore

        GTL = globals_torvelcore
    return GTL


def _sum(t, dims):
    return t if not dims else torch.sum(t, dims)


def _mean(t, dims):
    return t if not dims else torch.mean(t, dims)


def _slot(device):
    return 0 if device.type == "cpu" else device.index


def _kill(vals, killing):
    """killer_recursive for the structures the step meets."""
    if type(vals) is list:
        device = None
        for i in range(len(vals)):
            vals[i], d = _kill(vals[i], killing)
            device = d if d is not None else device
        return vals, device
    if type(vals) is tuple:
        out = list(vals)
        out, device = _kill(out, killing)
        return (tuple(out) if vals else vals), device
    if type(vals) is dict:
        device = None
        for k in vals:
            vals[k], d = _kill(vals[k], killing)
            device = d if d is not None else device
        return vals, device
    if type(vals) is torch.Tensor:
        return (vals.detach().clone() if killing else vals), vals.device
    return vals, None


def add_dendrite_inputs(dendrite_module, i, candidate_outs, outs, view_tuple, device):
    for in_index in range(dendrite_module.num_dendrites):
        row = dendrite_module.dendrites_to_candidates[i][in_index, :]
        weight = row.to(device) if view_tuple == [1] else row.view(view_tuple).to(device)
        candidate_outs = candidate_outs.to(device) + weight * outs[in_index]
    return candidate_outs


def forward_candidates(dendrite_module, view_tuple, dendrite_outs, *args, **kwargs):
    cfg = _gtl().cfg
    candidate_outs, candidate_nonlinear_outs, candidate_non_zeroed = {}, {}, {}
    for i in range(cfg.get_global_candidates()):
        if not (GTL.tvl_tracker.member_vars["mode"] == "p" and dendrite_module.mode == "p"):
            continue
        args2, device = _kill(args, cfg.get_candidate_graph_mode())
        kwargs2, device2 = _kill(kwargs, cfg.get_candidate_graph_mode())
        dendrite_outs, _ = _kill(dendrite_outs, cfg.get_candidate_graph_mode())
        if device is None:
            device = device2
        if dendrite_module.candidate_processors != []:
            args2, kwargs2 = dendrite_module.candidate_processors[i].pre_d(*args2, **kwargs2)
        out = dendrite_module.candidate_module[i].to(device)(*args2, **kwargs2)
        if dendrite_module.candidate_processors != []:
            out = dendrite_module.candidate_processors[i].post_d(out)
        candidate_outs[i] = add_dendrite_inputs(dendrite_module, i, out, dendrite_outs, view_tuple, device)
        candidate_nonlinear_outs[i] = cfg.get_tvl_forward_function()(candidate_outs[i]).to(device)
        if dendrite_module.training:
            device_index = _slot(device)
            if cfg.get_debugging_memory_leak():
                queue = dendrite_module.dendrite_values[i].dendrite_outs[device_index]
                if len(queue) > 0:
                    if cfg.get_no_backward_workaround():
                        del queue[-1]
                    else:
                        print("%s is in backwards graph multiple times." % dendrite_module.name)
            if cfg.get_dendrite_learn_mode():
                dendrite_module.dendrite_values[i].dendrite_outs[device_index].append(candidate_nonlinear_outs[i])
                if cfg.get_extra_verbose() or cfg.get_verbose():
                    if candidate_nonlinear_outs[i].isnan().any():
                        print("got candidate out nan")
                        pdb.set_trace()
        candidate_non_zeroed[i] = candidate_nonlinear_outs[i].detach().clone().to(device)
    if cfg.get_debugging_backwards_nan():
        got_nan = False
        for m in (candidate_outs, candidate_nonlinear_outs, candidate_non_zeroed):
            for t in m.values():
                if t.isnan().any() or t.isinf().any():
                    got_nan = True
        if got_nan:
            print("Got a NaN or inf in candidate outputs in layer %s" % dendrite_module.name)
            pdb.set_trace()
    return candidate_outs, candidate_nonlinear_outs, candidate_non_zeroed


def filter_backward_tg(val, values):
    cfg = _gtl().cfg
    with torch.no_grad():
        if GTL.tvl_tracker.member_vars["mode"] == "p":
            for i in range(cfg.get_global_candidates()):
                device_index = _slot(val.device)
                if cfg.get_debugging_memory_leak() and len(values[i].current_parent_d[device_index]) != 0:
                    print("%s called backward but then didn't get TVLified." % values[i].layer_name)
                if cfg.get_dendrite_learn_mode():
                    values[i].current_parent_d[device_index].append(val.detach())
                    values[i].device = device_index
    if cfg.get_extra_verbose():
        print("%s completing backward" % values[0].layer_name)
    return None


def _upkeep_other_slots(self, whole):
    for values in list(self.dendrite_values)[1:]:
        device = getattr(values, "device", None)
        if device is None:
            continue
        for queue in (values.current_parent_d[device], values.dendrite_outs[device]):
            if whole:
                del queue[:]
            elif queue:
                del queue[0]


def apply_tg_zero(self):
    values = self.dendrite_values[0]
    if getattr(values, "device", None) is not None:
        if _gtl().cfg.get_extra_verbose():
            print("clearing out values in zero_grad")
        del values.current_parent_d[values.device][:]
        del values.dendrite_outs[values.device][:]
    _upkeep_other_slots(self, True)


def covariance_loss(current_cov, error, average_error, output):
    return (output * torch.sign(current_cov)) * (error - average_error)


def get_tuples_and_mult(val, values):
    math_tuple, view_tuple, full_mult = [], [], 1
    for i in range(len(val.size())):
        if i == values.this_node_index:
            view_tuple.append(-1)
        else:
            full_mult *= val.shape[i]
            math_tuple.append(i)
            view_tuple.append(1)
    return math_tuple, view_tuple, full_mult


def new_best(saved_values):
    temp_abs = saved_values.prev_dendrite_candidate_correlation.detach().abs()
    return torch.max(torch.stack((saved_values.best_score, temp_abs)), 0)


def dendrite_score_beats_current_best(new_score, old_score):
    cfg = _gtl().cfg
    a = (new_score * (1.0 - cfg.get_tvl_improvement_threshold()) > old_score).any()
    if not a:
        return a
    return ((new_score - cfg.get_tvl_improvement_threshold_raw()) > old_score).any()


def check_new_best_score(saved_values):
    new_best_score, best_indices = new_best(saved_values)
    saved_values.best_score.copy_(new_best_score)
    beat = dendrite_score_beats_current_best(saved_values.best_score, saved_values.previous_best_score)
    if beat or saved_values.initialized.item() == 0:
        if saved_values.best_score_improved_this_epoch[0] == 0 and _gtl().cfg.get_verbose():
            print("Score from {:.16f} to {:.16f} for {} with initialized {:d}".format(
                saved_values.previous_best_score.mean().item(), saved_values.best_score.mean().item(),
                saved_values.layer_name, saved_values.initialized.item()))
        saved_values.best_score_improved_this_epoch[0] = torch.tensor(1)
        saved_values.best_score_improved_this_time_step[0] = torch.tensor(1)
        saved_values.indexes_of_best.copy_(best_indices)
        saved_values.nodes_best_improved_this_epoch.add_(saved_values.indexes_of_best)
        saved_values.previous_best_score.copy_(
            torch.maximum(saved_values.best_score, saved_values.previous_best_score).detach())
    else:
        saved_values.best_score_improved_this_time_step[0] = torch.tensor(0)
        saved_values.indexes_of_best.copy_(saved_values.indexes_of_best * 0)


def get_cc_loss(values):
    device_index = values.device
    with torch.no_grad():
        parent_d = values.current_parent_d[device_index][0].detach().clone()
        dendrite_outs = values.dendrite_outs[device_index][0]
        math_tuple, view_tuple, full_mult = get_tuples_and_mult(parent_d, values)
        average_parent_d = _mean(parent_d, math_tuple)
    loss = covariance_loss(values.prev_dendrite_candidate_correlation.view(view_tuple), parent_d,
                           average_parent_d.view(view_tuple), dendrite_outs)
    with torch.no_grad():
        update_data = (parent_d.detach().clone(), dendrite_outs.detach().clone(), loss.detach().clone(),
                       values, math_tuple, full_mult, view_tuple)
        check_new_best_score(values)
    return loss.sum(), update_data


def update_saved_values_averages_initial(sv, dendrite_outs, covariance, loss, last_parent_d, math_tuple):
    with torch.no_grad():
        n = sv.initialized
        for name, x in (("candidate_grad_average_for_scaling", _sum(loss.detach(), math_tuple)),
                        ("main_grad_average_for_scaling", _sum(last_parent_d.detach(), math_tuple)),
                        ("prev_dendrite_candidate_average", _mean(dendrite_outs.detach(), math_tuple)),
                        ("prev_dendrite_candidate_correlation", covariance.detach())):
            stat = getattr(sv, name)
            stat.copy_(((stat.detach() * n) + x) / (n + 1.0))
        sv.best_score.copy_(sv.best_score.detach() * 0)
        sv.previous_best_score.copy_(sv.previous_best_score.detach() * 0)
        sv.running_scalar.fill_(1.0)
        sv.initialized.copy_(sv.initialized.detach() + 1.0)


def update_saved_values_averages(sv, dendrite_outs, covariance, loss, last_parent_d, math_tuple):
    with torch.no_grad():
        factor = 0.99
        c = 1 - factor
        for name, x in (("candidate_grad_average_for_scaling", _sum(loss.detach(), math_tuple)),
                        ("main_grad_average_for_scaling", _sum(last_parent_d.detach(), math_tuple)),
                        ("prev_dendrite_candidate_average", _mean(dendrite_outs.detach(), math_tuple))):
            stat = getattr(sv, name)
            stat.copy_(factor * stat.detach() + x * c)
        new_correlation = factor * sv.prev_dendrite_candidate_correlation.detach() + covariance.detach() * c
        sv.prev_dendrite_candidate_correlation.data = new_correlation


def update_running_averages(new_neuron_error, dendrite_outs, loss, values, math_tuple, full_mult, covariance):
    cfg = _gtl().cfg
    try:
        with torch.no_grad():
            s = _sum(new_neuron_error.detach(), math_tuple)
            values.normal_pass_average_d.copy_(0.99 * values.normal_pass_average_d + (s * 0.01) / full_mult)
        if cfg.get_dpp_verbose():
            print("no error with")
    except Exception as e:
        print(e)
        pdb.set_trace()
        sys.exit(1)
    if cfg.get_learn_dendrites_live():
        with torch.no_grad():
            values.parents_average_d_vector.copy_(values.normal_pass_average_d.detach().clone() / full_mult)
            values.parents_average_d_vector.requires_grad = False
    if values.initialized.item() < cfg.get_initial_correlation_batches():
        update_saved_values_averages_initial(values, dendrite_outs, covariance, loss, new_neuron_error, math_tuple)
    else:
        update_saved_values_averages(values, dendrite_outs, covariance, loss, new_neuron_error, math_tuple)
    if cfg.get_extra_verbose():
        print("Correlation Values:")


def apply_tg_grads(self):
    cfg = _gtl().cfg
    loss, update_data = get_cc_loss(self.dendrite_values[0])
    values = update_data[3]
    errors, outputs = values.current_parent_d[values.device], values.dendrite_outs[values.device]

    def drop_pair():
        del errors[0]
        del outputs[0]
        _upkeep_other_slots(self, False)

    try:
        loss.backward()
    except BaseException:
        # A loss without a graph fails before the backward runs any node: the
        # pair is intact and stays. Otherwise the graph may be freed, and the
        # pair leaves the queues.
        if loss.grad_fn is not None:
            drop_pair()
        raise
    drop_pair()
    new_neuron_error, dendrite_outs, loss, values, math_tuple, full_mult, view_tuple = update_data
    with torch.no_grad():
        func = _mean if cfg.get_correlations_by_mean() else _sum
        outs_clean = dendrite_outs.detach().clone()
        parent_clean = new_neuron_error.detach().clone()
        average_parent = _mean(parent_clean, math_tuple)
        average_outs = _mean(outs_clean, math_tuple)
        centered_dendrites = outs_clean - average_outs.view(view_tuple)
        centered_parent = parent_clean - average_parent.view(view_tuple)
        covariance = func(torch.abs(centered_dendrites * centered_parent), math_tuple).detach().clone()
        if covariance.isnan().any() or covariance.isinf().any():
            print("Covariance contains NaN values.")
            print("For layer: %s" % values.layer_name)
            print("Try not adding dendrites here with GTL.cfg.append_module_ids_to_track(['" + values.layer_name + "'])")
            pdb.set_trace()
    with torch.no_grad():
        update_running_averages(new_neuron_error, dendrite_outs, loss, values, math_tuple, full_mult, covariance)
