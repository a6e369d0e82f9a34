# Machinery of the bad-input sweeps (test-sweep-*.R).
#
# Each R entry of the module is one row of a table, made by sweep_entry():
# fixture code that builds valid arguments and the objects involved, the call
# with its arguments as names bound by the fixture, the kind of each argument,
# a check of an in-band result and a check that the objects still answer
# correctly afterwards. From the kind of each argument the sweep derives the
# bad values to try in its place (wrong R types, wrong lengths, empty vectors
# and matrices, NA/NaN/±Inf, handles of the wrong class or with a null
# pointer, extreme integers, tolerances), plus the call with one argument too
# many and one too few.
#
# Cases run in child R processes under a time limit, so that a crash or a hang
# of the library fails that case instead of ending the test run. All cases of
# one table run in one child; when that child dies or times out, each case is
# run again in a child of its own to name the one that did it.

# A bad value: the expression that makes it, evaluated in the child next to
# the fixture (handles cannot cross processes), and a regular expression the
# error message must match, or NA where the call may also return an in-band
# result (checked by the entry's `result` expression).
bad <- function(expr, error = NA_character_) list(expr = expr, error = error)

sweep_not_compatible <- "Not compatible with requested type"
sweep_single_value <- "Expecting a single value|Not compatible with requested type"
# A handle restored from disk: refused by the module ("invalid (null) C++
# object"), by Rcpp's method dispatch ("external pointer is not valid"), or,
# for a method the handle had already looked up and cached before it was
# saved, by R's .External on the cleared routine pointer.
sweep_null_pointer <- paste("invalid \\(null\\) C\\+\\+ object", "external pointer is not valid",
                            "NULL value passed as symbol address", sep = "|")
sweep_wrong_class <- "expected an object of class Rcpp_"

# Handles of another class dressed up as `class`: a real handle whose class
# attribute was rewritten, and a list and an environment that carry the hidden
# fields of a real handle under that class. The type behind the pointer, not
# the class attribute, must decide; each is refused as the wrong class.
sweep_forged_handles <- function(class, error) {
  real <- quote(new(DiscreteFamily, c(1, 2, 3), c(1, 1, 1), 0))
  if (class == "Rcpp_DiscreteFamily") real <- quote(new(LinearOp, diag(3)))
  list(
    forged_class = bad(bquote(local({
      h <- .(real)
      class(h) <- .(class)
      h
    })), error),
    forged_list = bad(bquote(local({
      e <- as.environment(.(real))
      structure(list(.pointer = e$.pointer, .cppclass = e$.cppclass), class = .(class))
    })), error),
    forged_environment = bad(bquote(local({
      e <- as.environment(.(real))
      f <- new.env()
      f$.pointer <- e$.pointer
      f$.cppclass <- e$.cppclass
      class(f) <- .(class)
      f
    })), error)
  )
}

# Values of the wrong R type, common to every kind of argument.
sweep_wrong_types <- function(error, handle = quote(new(LinearOp, diag(2)))) {
  list(
    NULL_value = bad(quote(NULL), error),
    list = bad(quote(list(1, 2)), error),
    character = bad(quote("a"), error),
    func = bad(quote(function(x) x), error),
    environment = bad(quote(new.env()), error),
    handle_of_wrong_class = bad(handle, error)
  )
}

# Copies of the valid value v with one element replaced by each non-finite
# value, or (for scalars) the non-finite values themselves.
sweep_non_finite <- function(v, scalar = FALSE) {
  values <- list(NA_value = NA_real_, NaN_value = NaN, Inf_value = Inf, minus_Inf = -Inf)
  lapply(values, function(x) {
    if (scalar) bad(x) else bad(bquote(replace(.(v), 2L, .(x))))
  })
}

# The kinds of argument. Each returns a named list of bad values for the
# argument bound to `name` in the fixture.
arg_vector <- function() function(name) {
  v <- as.name(name)
  c(sweep_wrong_types(sweep_not_compatible),
    list(
      short = bad(bquote(head(.(v), -1L))),
      long = bad(bquote(c(.(v), 1))),
      long_by_20 = bad(bquote(c(.(v), seq_len(20L)))),
      empty = bad(quote(numeric(0))),
      as_matrix = bad(bquote(as.matrix(.(v)))),
      character_vector = bad(bquote(as.character(.(v))), sweep_not_compatible)
    ),
    sweep_non_finite(v))
}

arg_number <- function() function(name) {
  v <- as.name(name)
  c(sweep_wrong_types(sweep_single_value),
    list(
      two_values = bad(bquote(c(.(v), .(v))), "Expecting a single value: \\[extent=2\\]"),
      twenty_values = bad(bquote(rep(.(v), 20L)), "Expecting a single value: \\[extent=20\\]"),
      empty = bad(quote(numeric(0)), "Expecting a single value: \\[extent=0\\]")
    ),
    sweep_non_finite(v, scalar = TRUE))
}

# A tolerance: a number for which 0 and values below the spacing of doubles
# must still give an answer or a clear error, never an endless loop.
arg_tolerance <- function() function(name) {
  c(arg_number()(name),
    list(
      zero = bad(quote(0)),
      below_spacing = bad(quote(.Machine$double.eps / 4)),
      subnormal = bad(quote(1e-320)),
      negative = bad(quote(-1))
    ))
}

arg_integer <- function() function(name) {
  v <- as.name(name)
  c(arg_number()(name),
    list(
      integer_max = bad(quote(.Machine$integer.max)),
      integer_min = bad(quote(-.Machine$integer.max)),
      minus_one = bad(quote(-1L)),
      fraction = bad(bquote(.(v) + 0.5))
    ))
}

arg_string <- function() function(name) {
  list(
    NULL_value = bad(quote(NULL), "Expecting a single string value"),
    number = bad(quote(1), "Expecting a single string value"),
    two_strings = bad(quote(c("a", "b")), "Expecting a single string value"),
    empty = bad(quote(character(0)), "Expecting a single string value"),
    NA_string = bad(quote(NA_character_)),
    unknown = bad(quote("no such option")),
    blank = bad(quote("")),
    handle_of_wrong_class = bad(quote(new(LinearOp, diag(2))), "Expecting a single string value")
  )
}

arg_matrix <- function() function(name) {
  v <- as.name(name)
  c(sweep_wrong_types("Not a matrix\\."),
    list(
      plain_vector = bad(bquote(as.vector(.(v))), "Not a matrix\\."),
      zero_rows = bad(bquote(.(v)[0, , drop = FALSE])),
      zero_columns = bad(bquote(.(v)[, 0, drop = FALSE])),
      one_row_short = bad(bquote(.(v)[-1, , drop = FALSE])),
      one_row_long = bad(bquote(rbind(.(v), 1))),
      twenty_rows_long = bad(bquote(rbind(.(v), matrix(1, 20L, ncol(.(v)))))),
      one_column_long = bad(bquote(cbind(.(v), 1))),
      character_matrix = bad(bquote(matrix(as.character(.(v)), nrow(.(v)))), sweep_not_compatible),
      logical_matrix = bad(bquote(.(v) > 0))
    ),
    sweep_non_finite(v))
}

# An operator argument: an R matrix or a LinearOp handle. Anything else,
# including a handle of another class, is refused by name.
# With null_ok, NULL is a valid value of the argument.
arg_operator <- function(null_ok = FALSE) function(name) {
  v <- as.name(name)
  dense <- bquote(if (is.matrix(.(v))) .(v) else .(v)$to_dense())
  types <- sweep_wrong_types(sweep_wrong_class, quote(new(DiscreteFamily, c(1, 2), c(1, 1), 0)))
  if (null_ok) types$NULL_value <- bad(quote(NULL))
  c(types,
    sweep_forged_handles("Rcpp_LinearOp", sweep_wrong_class),
    list(
      plain_vector = bad(bquote(as.vector(.(dense))), sweep_wrong_class),
      null_pointer = bad(quote(restored_handle(new(LinearOp, diag(2)))), sweep_null_pointer),
      as_matrix = bad(dense),
      as_linear_op = bad(bquote(new(LinearOp, .(dense)))),
      wrong_shape = bad(quote(new(LinearOp, diag(3)))),
      zero_rows = bad(bquote(.(dense)[0, , drop = FALSE])),
      zero_columns = bad(bquote(.(dense)[, 0, drop = FALSE])),
      twenty_rows_long = bad(bquote(rbind(.(dense), matrix(1, 20L, ncol(.(dense)))))),
      character_matrix = bad(bquote(matrix(as.character(.(dense)), nrow(.(dense)))), sweep_not_compatible)
    ),
    lapply(sweep_non_finite(dense), function(b) bad(b$expr)))
}

# A handle of the given exposed class (e.g. "SelectionCoordinatesCpp").
arg_handle <- function(class) function(name) {
  wrong <- paste0(sweep_wrong_class, class)
  c(sweep_wrong_types(wrong),
    sweep_forged_handles(paste0("Rcpp_", class), wrong),
    list(
      null_pointer = bad(bquote(restored_handle(.(as.name(name)))), sweep_null_pointer),
      linear_op = bad(quote(new(LinearOp, diag(2))), wrong)
    ))
}

# A vector of 0-based variable positions.
arg_positions <- function() function(name) {
  v <- as.name(name)
  c(arg_vector()(name),
    list(
      integer_max = bad(bquote(c(.(v), .Machine$integer.max))),
      negative = bad(bquote(c(.(v), -1L))),
      NA_integer = bad(bquote(c(.(v), NA_integer_))),
      repeated = bad(bquote(rep(.(v), 3L))),
      fractions = bad(bquote(.(v) + 0.5))
    ))
}

# The object a method is called on: a handle restored from disk, whose
# pointer is null.
arg_self <- function() function(name) {
  list(null_pointer = bad(bquote(restored_handle(.(as.name(name)))), sweep_null_pointer))
}

# One row of a sweep table.
#   name     the R entry, e.g. "LinearOp$multiply"
#   fixture  code that binds the valid arguments and the objects involved
#   call     the call, its arguments being names bound by the fixture
#   args     kind of each argument that is swept, e.g. list(x = arg_vector())
#   arity    "constructor", "method" or "function": which error a call with a
#            wrong number of arguments must give; "field" for a field read or
#            assignment, which has no argument count
#   result   checks an in-band result bound to `result` (may use the fixture)
#   after    checks, in the fixture, that the objects still answer correctly
#   counts   for a constructor: the argument counts of the class's other
#            factories, which a call with one argument more or less reaches
sweep_entry <- function(name, fixture, call, args, arity, result, after, counts = integer(0)) {
  list(name = name, fixture = fixture, call = call, args = args, arity = arity,
       result = result, after = after, counts = counts)
}

sweep_arity_error <- c(
  constructor = "no valid constructor available for the argument list",
  method = "could not find valid method",
  `function` = "unused argument|is missing, with no default"
)

# Expands the rows of a table into cases.
sweep_cases <- function(table) {
  cases <- list()
  # error: a pattern the message must match; NA: an error with a clear
  # message or an in-band result; NULL: the call must succeed.
  add <- function(entry, label, call, arg = NULL, value = NULL, error = NA_character_) {
    cases[[length(cases) + 1L]] <<- list(
      entry = entry$name, label = label, fixture = entry$fixture, call = call,
      arg = arg, value = value, error = error, result = entry$result, after = entry$after)
  }
  for (entry in table) {
    add(entry, "valid arguments", entry$call, error = NULL)
    for (arg in names(entry$args)) {
      values <- entry$args[[arg]](arg)
      for (kind in names(values)) {
        add(entry, paste0(arg, " = ", kind), entry$call, arg, values[[kind]]$expr, values[[kind]]$error)
      }
    }
    if (entry$arity == "field") next
    # new(Class, ...) counts the class among the call's arguments.
    first <- if (entry$arity == "constructor") 2L else 1L
    n <- length(entry$call) - first
    wrong_count <- function(count) {
      if (count %in% entry$counts) return(NULL)
      sweep_arity_error[[entry$arity]]
    }
    extra <- entry$call
    extra[[length(extra) + 1L]] <- 1
    if (!is.null(wrong_count(n + 1L))) add(entry, "one argument too many", extra, error = wrong_count(n + 1L))
    if (n >= 1L && !is.null(wrong_count(n - 1L))) {
      add(entry, "one argument too few", entry$call[seq_len(length(entry$call) - 1L)], error = wrong_count(n - 1L))
    }
    if (entry$arity == "constructor" && n > 1L) add(entry, "no arguments", entry$call[1:2], error = wrong_count(0L))
  }
  cases
}

# Runs cases in the current (child) process; returns one outcome per case.
# Self-contained: callr sends it to the child without its environment.
sweep_run_cases <- function(cases) {
  suppressPackageStartupMessages(library(dorvemat))
  restored_handle <- function(handle) unserialize(serialize(handle, NULL))
  # A numeric result against its reference computed in R: equal when the
  # reference is finite. Where NaN or ±Inf came in, only the entries finite
  # in both are compared: the order of the sums decides how far a NaN spreads
  # (0 · NaN is NaN), so its pattern is not fixed.
  agrees <- function(result, expected) {
    expected <- expected * 1
    if (!is.double(result) || !identical(dim(result), dim(expected)) ||
        length(result) != length(expected)) return(FALSE)
    both <- if (all(is.finite(expected))) TRUE else is.finite(result) & is.finite(expected)
    isTRUE(all.equal(c(result)[both], c(expected)[both]))
  }
  message_of <- function(expr, env) {
    tryCatch({
      eval(expr, env)
      NULL
    }, error = function(e) conditionMessage(e))
  }
  lapply(cases, function(case) {
    fixture <- new.env(parent = globalenv())
    fixture$restored_handle <- restored_handle
    fixture$agrees <- agrees
    eval(case$fixture, fixture)
    call_env <- new.env(parent = fixture)
    if (!is.null(case$arg)) assign(case$arg, eval(case$value, call_env), envir = call_env)
    outcome <- tryCatch(
      withCallingHandlers(
        list(value = eval(case$call, call_env)),
        warning = function(w) invokeRestart("muffleWarning")),
      error = function(e) list(error = conditionMessage(e)))
    # Collect whatever the call left behind, so that a finalizer that frees
    # something still in use shows before the objects are used again.
    gc(full = FALSE)
    if (is.null(outcome$error)) {
      check_env <- new.env(parent = call_env)
      check_env$result <- outcome$value
      outcome$result_ok <- tryCatch(isTRUE(eval(case$result, check_env)), error = function(e) FALSE)
    }
    outcome$value <- NULL
    after <- tryCatch(isTRUE(eval(case$after, fixture)), error = function(e) conditionMessage(e))
    outcome$after <- after
    outcome
  })
}

# The child's standard error is kept so that the report of a crash (a
# sanitizer's, for one) can be shown with the failure.
sweep_in_child <- function(cases, timeout) {
  err <- tempfile("sweep", fileext = ".txt")
  on.exit(unlink(err))
  tryCatch(
    callr::r(sweep_run_cases, list(cases), timeout = timeout, libpath = .libPaths(),
             stdout = NULL, stderr = err),
    error = function(e) {
      reason <- if (inherits(e, "callr_timeout_error")) "hung (timed out)" else "crashed"
      report <- if (file.exists(err)) grep("runtime error|ERROR: |SUMMARY|#[0-9]+ .*dorvemat", readLines(err),
                                           value = TRUE) else character(0)
      list(child = paste(c(paste0(reason, ": ", conditionMessage(e)), head(report, 12)), collapse = "\n"))
    })
}

sweep_run <- function(cases, timeout = 120, case_timeout = 30) {
  outcomes <- sweep_in_child(cases, timeout)
  if (!is.null(outcomes$child)) {
    # The child died or hung: give each case its own child to find which.
    outcomes <- lapply(cases, function(case) {
      one <- sweep_in_child(list(case), case_timeout)
      if (!is.null(one$child)) list(child = one$child) else one[[1L]]
    })
  }
  outcomes
}

# A message that names the problem, not a C++ failure that escaped unchecked
# (an Eigen assertion means a size nobody checked).
sweep_clear_message <- function(msg) {
  nzchar(msg) && !grepl(paste(
    "internal consistency check failed", "c\\+\\+ exception", "std::", "bad_alloc",
    "basic_string", "vector::_M", "out of range", sep = "|"), msg)
}

# Runs every case of a table and turns each outcome into expectations.
expect_sweep <- function(table) {
  # Thousands of cases in child processes: the project's own runs (the test
  # script and the sanitizer run set NOT_CRAN) make them, CRAN's check does not.
  testthat::skip_on_cran()
  cases <- sweep_cases(table)
  outcomes <- sweep_run(cases)
  for (i in seq_along(cases)) {
    case <- cases[[i]]
    out <- outcomes[[i]]
    label <- paste0(case$entry, " with ", case$label)
    if (!is.null(out$child)) {
      fail(paste0(label, ": the child R process ", out$child))
      next
    }
    if (is.null(case$error)) {
      expect(is.null(out$error) && isTRUE(out$result_ok),
             sprintf("%s: %s", label, if (is.null(out$error)) "wrong result" else sQuote(out$error)))
    } else if (!is.na(case$error)) {
      expect(!is.null(out$error) && grepl(case$error, out$error),
             sprintf("%s: expected an error matching '%s', got %s", label, case$error,
                     if (is.null(out$error)) "a result" else sQuote(out$error)))
    } else if (!is.null(out$error)) {
      expect(sweep_clear_message(out$error),
             sprintf("%s: unclear error message %s", label, sQuote(out$error)))
    } else {
      expect(isTRUE(out$result_ok), sprintf("%s: the result is not a valid in-band answer", label))
    }
    expect(isTRUE(out$after),
           sprintf("%s: the objects involved no longer answer correctly afterwards (%s)", label,
                   if (is.character(out$after)) out$after else "wrong answer"))
  }
}
