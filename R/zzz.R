# Rcpp (up to 1.0.10) answers `new(Class)` without arguments with a
# placeholder object that holds no C++ object; calling any method on it throws
# a C++ exception that nothing catches, which ends the R process. None of the
# module's classes has a constructor without arguments, so `new()` without
# arguments is refused here like any other argument list without a matching
# constructor.
#
# Rcpp also gives methods without arguments an R closure without formals, so
# `obj$rows(1)` fails in R's argument matching with a message of R's own.
# Those closures are given the arity check that Rcpp applies to every other
# method, with its message "could not find valid method".
guard_module_classes <- function(ns) {
  for (name in ls(ns, all.names = TRUE)) {
    generator <- get(name, envir = ns)
    if (!methods::is(generator, "C++Class")) next
    def <- methods::getClass(generator@.Data, where = ns)
    methods_env <- def@refMethods

    initialize <- methods_env$initialize
    body(initialize@.Data) <- quote({
      if (nargs() == 0L) {
        stop("no valid constructor available for the argument list", call. = FALSE)
      }
      Rcpp::cpp_object_initializer(.self, .refClassDef, ...)
    })
    assign("initialize", initialize, envir = methods_env)

    for (method in names(generator@methods)) {
      fun <- methods_env[[method]]
      if (is.null(fun) || !is.null(formals(fun@.Data))) next
      formals(fun@.Data) <- alist(... = )
      body(fun@.Data) <- call("{", quote(if (...length() > 0L) {
        stop("could not find valid method", call. = FALSE)
      }), body(fun@.Data))
      assign(method, fun, envir = methods_env)
    }
  }
}

# Load actions run in the order they were set; this one follows the action
# that loads the module, so the class generators exist when it runs.
methods::setLoadAction(guard_module_classes, aname = "guard_module_classes")
