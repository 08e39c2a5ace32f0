int net_shim_dummy;
