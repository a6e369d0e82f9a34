// The boundary between R and the library: handles of library objects, the
// conversion of operator arguments, and the helpers every binding uses.
// Everything that touches R lives here, in module.cpp (the public low-level
// entries and the registration) and in bindings-workflow.cpp (the entries of
// the package's own workflow); the other groups are plain C++ on top of Eigen.
#ifndef DORVEMAT_MODULE_H
#define DORVEMAT_MODULE_H

#include "eigen_checks.h"

#include <RcppEigen.h>

#include "operators.h"

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <typeinfo>

// True when class_pointer (the address held in a handle's hidden .cppclass
// field) is the class that the module registered under exposed_name, e.g.
// "LinearOp". Only addresses are compared; nothing is read through the
// pointer, so a field that holds anything else is simply not that class.
bool is_exposed_class(const void* class_pointer, const char* exposed_name);

// A borrowed pointer to the library object behind the handle x, valid for the
// current call only. class_name is the R class of the handle, "Rcpp_" followed
// by the name under which the module exposes T.
//
// The R class attribute is only a label that any R code can change: a
// DiscreteFamily handle relabelled "Rcpp_LinearOp" would otherwise be read as
// a LinearOp and crash R. The type is judged instead by the class object that
// Rcpp stored next to the object pointer when it made the handle (the
// .cppclass field), which must be the very class the module registered for T.
// Refuses values of another class, and handles whose external pointers were
// cleared (e.g. restored by readRDS).
template <typename T>
T* unwrap_cpp_object(SEXP x, const char* class_name) {
    const std::string wrong_class = std::string("expected an object of class ") + class_name;
    if (!Rf_inherits(x, class_name)) Rcpp::stop(wrong_class);
    // A handle is an S4 reference object whose fields live in the
    // environment of its .xData slot.
    if (TYPEOF(x) != S4SXP) Rcpp::stop(wrong_class);
    SEXP env = Rf_getAttrib(x, Rf_install(".xData"));
    if (TYPEOF(env) != ENVSXP) Rcpp::stop(wrong_class);
    SEXP pointer = Rf_findVarInFrame(env, Rf_install(".pointer"));
    SEXP cppclass = Rf_findVarInFrame(env, Rf_install(".cppclass"));
    if (TYPEOF(pointer) != EXTPTRSXP || TYPEOF(cppclass) != EXTPTRSXP) Rcpp::stop(wrong_class);
    if (R_ExternalPtrAddr(pointer) == nullptr || R_ExternalPtrAddr(cppclass) == nullptr) {
        Rcpp::stop("invalid (null) C++ object");
    }
    const char* exposed_name = std::strncmp(class_name, "Rcpp_", 5) == 0 ? class_name + 5 : class_name;
    if (!is_exposed_class(R_ExternalPtrAddr(cppclass), exposed_name)) Rcpp::stop(wrong_class);
    return static_cast<T*>(R_ExternalPtrAddr(pointer));
}

// An R numeric matrix (copied into a DenseOperator) or a LinearOp handle (its
// operator shared) as an operator.
dorvemat::OperatorPtr as_operator(SEXP x);

// Hands a library object to R as a new handle of its exposed class; R owns it
// from then on and deletes it when the handle is collected.
template <typename T>
SEXP make_handle(std::unique_ptr<T> object) {
    return Rcpp::internal::make_new_object<T>(object.release());
}

// A new LinearOp handle for op with an empty stored diagonal.
SEXP wrap_operator(dorvemat::OperatorPtr op);

// The core reads entries 0 … p − 1 of every vector it is given and never
// checks a length, so bindings check each length R hands in before any work,
// with an error naming the argument and both sizes: `what` says where the
// expected size comes from ("nrow(Q)").
void require_length(const char* name, R_xlen_t given, std::int64_t expected, const char* what);
void require_empty_or_length(const char* name, R_xlen_t given, std::int64_t expected, const char* what);

// Adds the workflow's own entries (bindings-workflow.cpp) to the module being
// registered, after its public ones; called once, from the registration.
void register_workflow_entries();

// Adds the entries of the GLM path of the cross-validation
// (bindings-glm-path.cpp), after the workflow's.
void register_glm_path_entries();

#endif
