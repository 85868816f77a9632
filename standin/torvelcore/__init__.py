"""Stand-in of torvelcore for torvelgrad's tests and example: configuration
(globals_torvelcore), neuron and dendrite modules (modules_torvelcore) and
utilities (utils_torvelcore). Not the real package and not installed."""
