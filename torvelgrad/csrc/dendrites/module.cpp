#include "dendrites.h"

namespace tgd = tg::dendrites;

TG_MODULE(tg_dendrites, m) {
  m.doc() = "Cascade-Correlation training of candidate dendrites: the hooks and steps that torvelcore calls "
            "while the candidates of a neuron module learn, and their statistics and best scores.";
  tg::import_as(m, "torch", "torch");
  tg::import_as(m, "torch.nn", "nn");
  tg::import_as(m, "math", "math");
  tg::import_as(m, "pdb", "pdb");
  py::object GTL = tg::import_as(m, "torvelcore.globals_torvelcore", "GTL");

  // The functions are bound before torvelcore's modules module is imported:
  // that module calls the value-name extenders while it loads.
  tgd::bind_names(m);
  tgd::bind_killer(m);
  tgd::bind_forward(m);
  tgd::bind_capture(m);
  tgd::bind_loss(m);
  tgd::bind_statistics(m);
  tgd::bind_best(m);
  tgd::bind_modes(m);

  // Which names candidate training adds to the lists follows `doing_thing`
  // as it is when this module is imported, for the life of the process.
  // The lists are there before torvelcore's modules module loads, which
  // reads them when it is imported from here.
  m.attr("NON_LIVE_SKIP_VALUES") = py::list(py::make_tuple("normal_pass_average_d"));
  if (tg::truth(GTL.attr("cfg").attr("get_doing_thing")())) {
    py::list extra(py::make_tuple("normal_pass_max_mean_act", "parent_max_mean_act"));
    m.attr("DENDRITE_SINGLE_VALUES") = tg::add(GTL.attr("DENDRITE_SINGLE_VALUES"), extra);
    m.attr("NON_LIVE_SKIP_VALUES") = tg::add(m.attr("NON_LIVE_SKIP_VALUES"),
                                            py::list(py::make_tuple("normal_pass_max_mean_act")));
  }

  tg::import_as(m, "torvelcore.modules_torvelcore", "MTL");
}
