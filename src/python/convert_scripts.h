// python/convert_scripts.h
//
// The Python source of the two conversion scripts, kept as constant data of
// the module. The NumPy script defines to_np_arr(rs), the pandas script
// to_pd_df(rs); each raises ModuleNotFoundError with an install hint when its
// library is missing.
#pragma once

namespace krul::py {

extern const char kToNumpyScript[];
extern const char kToPandasScript[];

}  // namespace krul::py
