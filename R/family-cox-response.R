# The Cox family's response: Surv objects of each type, glmnet's
# stratifySurv(), matrices with named columns, the handling of ties and the
# survival specials of a formula, checked and put in the one form the partial
# likelihood reads (see cox_evaluate() in family-cox.R).

# Efron's handling of ties unless the user chose one, as coxph() does.
check_ties <- function(ties) {
  if (is.null(ties)) return("efron")
  if (!is.character(ties) || length(ties) != 1 || is.na(ties) || !ties %in% c("efron", "breslow")) {
    arg_error("`ties` must be \"efron\" (coxph()'s default) or \"breslow\" (glmnet's)")
  }
  ties
}

# The response as the survival package and glmnet take it: a Surv(time,
# status) object of type "right", a Surv(start, stop, status) object of type
# "counting", glmnet's stratifySurv() of either, or a matrix (or data frame)
# with columns "time" and "status", or "start", "stop" and "status"; status
# 0/1 or logical. Strata come from `strata` or from the response's "strata"
# attribute (stratifySurv(), or strata() terms of a formula).
#
# Returned as an n-row numeric matrix with columns "time" (the exit time)
# and "status", then "start" for counting-process data and "strata" (codes
# 1, 2, …) for stratified data, with the handling of ties as its attribute
# "ties": everything the partial likelihood reads (cox_evaluate()), which
# the fit keeps for its targets and simulations. Times equal up to rounding
# are tied as coxph() ties them (survival::aeqSurv(), its `timefix`).
cox_response <- function(y, n, ties = "breslow", strata = NULL) {
  expected <- paste0("for family = \"cox\" `y` must be a Surv(time, status) or Surv(start, stop, status) object ",
                     "or a matrix with columns \"time\" and \"status\" (or \"start\", \"stop\" and \"status\")")
  if (is.null(strata)) strata <- attr(y, "strata")
  start <- NULL
  if (inherits(y, "Surv")) {
    type <- attr(y, "type")
    if (!type %in% c("right", "counting")) {
      arg_error(expected, "; it is a Surv object of type \"", type, "\" (",
                switch(type, left = "left-censored", interval = , interval2 = "interval-censored",
                       mright = , mcounting = "multi-state", type),
                " times): the partial likelihood takes right-censored or counting-process data only")
    }
    y <- unclass(y)
    if (type == "counting") {
      start <- y[, "start"]
      time <- y[, "stop"]
    } else {
      time <- y[, "time"]
    }
    status <- y[, "status"]
  } else if (is.matrix(y) || is.data.frame(y)) {
    counting <- ncol(y) == 3 && setequal(colnames(y), c("start", "stop", "status"))
    if (!counting && (ncol(y) != 2 || !setequal(colnames(y), c("time", "status")))) {
      arg_error(expected, "; it has ", ncol(y), " column(s)",
                if (!is.null(colnames(y))) paste0(" named ", paste0("\"", colnames(y), "\"", collapse = ", ")))
    }
    if (counting) {
      start <- y[, "start"]
      time <- y[, "stop"]
      if (!is.numeric(start)) arg_error("the start times of `y` must be numbers; they are ", class(start)[1])
    } else {
      time <- y[, "time"]
    }
    status <- y[, "status"]
    if (is.logical(status)) status <- as.numeric(status)
    if (!is.numeric(time)) arg_error("the times of `y` must be numbers; they are ", class(time)[1])
    if (!is.numeric(status)) arg_error("the status of `y` must be 0/1 or TRUE/FALSE; it is ", class(status)[1])
  } else {
    arg_error(expected, "; it is ", class(y)[1])
  }
  if (length(time) != n) arg_error("`y` has ", length(time), " observations but `x` has ", n, " rows")
  missing <- which(is.na(time) | is.na(status) | (if (!is.null(start)) is.na(start) else FALSE))
  if (length(missing)) {
    arg_error("`y` has a missing time or status (first at observation ", missing[1], ")")
  }
  if (is.null(start)) {
    bad <- which(!is.finite(time) | time < 0)
    if (length(bad)) {
      arg_error("the times of `y` must be finite and not negative; observation ", bad[1], " has time ",
                format(time[bad[1]]))
    }
  } else {
    bad <- which(!is.finite(time) | !is.finite(start))
    if (length(bad)) arg_error("the times of `y` must be finite; observation ", bad[1], " has an infinite one")
    bad <- which(start >= time)
    if (length(bad)) {
      arg_error("the intervals (start, stop] of `y` must have start < stop; observation ", bad[1], " has start ",
                format(start[bad[1]]), " and stop ", format(time[bad[1]]))
    }
  }
  bad <- which(!status %in% c(0, 1))
  if (length(bad)) {
    arg_error("the status of `y` must be 0 (censored) or 1 (event); observation ", bad[1], " has ",
              format(status[bad[1]]))
  }
  events <- sum(status)
  if (events == 0) arg_error("every time in `y` is censored: there is no event to model")
  if (events == 1) arg_error("`y` has a single event: the partial likelihood carries no information to fit")
  times <- tie_times(as.numeric(start), as.numeric(time), as.numeric(status))
  out <- cbind(time = times$time, status = as.numeric(status), start = times$start,
               strata = if (!is.null(strata)) stratum_codes(strata, n))
  attr(out, "ties") <- ties
  out
}

# Times that differ only by rounding (t and t·(1 + 1e-15), from arithmetic
# on the times) are made equal, as coxph()'s `timefix` makes them with
# survival::aeqSurv(): otherwise one event would be at risk at the other's
# time and the tie would not be handled as a tie. An interval that rounding
# leaves empty is refused.
tie_times <- function(start, time, status) {
  fixed <- tryCatch(
    unclass(survival::aeqSurv(if (length(start)) survival::Surv(start, time, status) else
      survival::Surv(time, status))),
    error = function(e) arg_error("the intervals (start, stop] of `y` must have start < stop beyond rounding: ",
                                  conditionMessage(e)))
  if (length(start)) list(start = fixed[, "start"], time = fixed[, "stop"]) else list(time = fixed[, "time"])
}

# Strata as codes 1, 2, … in the order of their sorted levels, one per
# observation. A stratum of one observation is kept, as coxph() keeps it: it
# adds nothing to the partial likelihood (the only observation at risk at
# its event is the one that fails).
stratum_codes <- function(strata, n) {
  if (is.list(strata) && !is.data.frame(strata)) strata <- interaction(strata, drop = TRUE)
  if (is.data.frame(strata)) strata <- interaction(strata, drop = TRUE)
  if (length(strata) != n) arg_error("`strata` has ", length(strata), " values but `x` has ", n, " rows")
  if (anyNA(strata)) arg_error("`strata` has a missing value (first at observation ", which(is.na(strata))[1], ")")
  as.numeric(as.integer(factor(strata)))
}

# The survival specials of a model formula, read as coxph() reads them.
# strata(g) terms stratify the Cox model's baseline hazard: they leave the
# terms (the design keeps the covariates only) and come back as the strata,
# the interaction of all of them; cluster(), frailty() and tt() are refused
# by name. Returns the terms without the strata terms and the strata (NULL
# without them). The frame's columns are not touched.
formula_specials <- function(terms, frame) {
  variables <- as.list(attr(terms, "variables"))[-1L]
  special <- vapply(variables, function(v) {
    if (!is.call(v)) return("")
    f <- v[[1L]]
    if (is.call(f) && identical(f[[1L]], as.name("::"))) f <- f[[3L]]
    name <- if (is.name(f)) as.character(f) else ""
    if (name %in% c("strata", "cluster", "frailty", "frailty.gamma", "frailty.gaussian", "frailty.t", "tt")) name
    else ""
  }, character(1))
  response <- attr(terms, "response")
  if (response > 0) special[response] <- ""
  labels <- vapply(variables, function(v) paste(deparse(v, width.cutoff = 500L), collapse = " "), character(1))
  for (name in c("cluster", "frailty", "tt")) {
    hit <- which(startsWith(special, name))
    if (length(hit)) {
      arg_error("`", labels[hit[1]], "` in the formula is not supported: ",
                switch(name,
                       cluster = "give the clusters as `cluster = ~ variable` (the cluster-robust variance of coxph(cluster = )) and remove the cluster() term",
                       frailty = "frailty (random-effect) Cox models are not fitted; remove the frailty() term",
                       tt = "time-transformed covariates are not fitted; give time-varying covariates as counting-process data, Surv(start, stop, event)"))
    }
  }
  strata <- which(special == "strata")
  if (!length(strata)) return(list(terms = terms, strata = NULL))
  factors <- attr(terms, "factors")
  term_labels <- attr(terms, "term.labels")
  in_terms <- which(colSums(factors[labels[strata], , drop = FALSE] > 0) > 0)
  interacting <- in_terms[colSums(factors[, in_terms, drop = FALSE] > 0) > 1]
  if (length(interacting)) {
    arg_error("`", term_labels[interacting[1]], "` in the formula: strata() cannot be part of an interaction. ",
              "To stratify the baseline hazard, add strata() as a term of its own, e.g. ",
              "Surv(time, status) ~ x1 + strata(g); for effects that differ by group, interact the ",
              "covariate with the group as a factor, e.g. x1:factor(g)")
  }
  values <- lapply(labels[strata], function(label) frame[[label]])
  strata_values <- if (length(values) == 1) values[[1]] else interaction(values, drop = TRUE)
  keep <- setdiff(seq_along(term_labels), in_terms)
  offsets <- labels[attr(terms, "offset")]
  rhs <- c(term_labels[keep], offsets)
  formula <- stats::reformulate(if (length(rhs)) rhs else "1", response = if (response > 0) variables[[response]],
                                intercept = attr(terms, "intercept") == 1)
  kept_terms <- stats::terms(formula, data = frame)
  attr(kept_terms, ".Environment") <- environment(terms)
  # The variables' safe-prediction calls (poly(), ns(), …) and classes, less
  # the strata's.
  drop <- strata + 1L
  if (!is.null(attr(terms, "predvars"))) attr(kept_terms, "predvars") <- attr(terms, "predvars")[-drop]
  if (!is.null(attr(terms, "dataClasses"))) attr(kept_terms, "dataClasses") <- attr(terms, "dataClasses")[-strata]
  list(terms = kept_terms, strata = strata_values)
}
