# Survival responses simulated from a Cox model, for design_check() and the
# simulation studies.

# Survival times simulated from a Cox model with linear predictor η, on the
# time grid of observed data, stratum by stratum: the baseline cumulative
# hazard is Breslow's estimate at η, Λ₀(t) = Σ_{t_g ≤ t} D_g / Σ_{i∈R_g} v_i e^{η_i}
# (whatever the fit's handling of ties), and for right-censored data the
# censoring times are drawn from the Kaplan-Meier estimate of the
# censoring distribution (the Nelson-Aalen hazard of the censorings, with
# the events as its censorings). Observation i fails at the first event
# time at which Λ₀(t)·e^{η_i} exceeds an exponential draw E_i, and is
# censored at the first censoring time at which the censoring's cumulative
# hazard exceeds its own draw; it is observed at the earlier of the two (an
# event when they tie, as a censoring at an event time is at risk there),
# and censored at the last observed time if neither comes. The shares of
# events and censorings follow those of the observed data. A row (a_i, t_i]
# of counting-process data is followed from its entry as a subject of its
# own: it fails at the first event time in (a_i, t_i] at which
# (Λ₀(t) − Λ₀(a_i))·e^{η_i} exceeds E_i and is censored at t_i otherwise.
# The result has the observed response's form (and its strata as the
# attribute "strata", which the response check reads).
simulate_survival <- function(eta, observed, weights = NULL) {
  n <- length(eta)
  if (is.null(weights)) weights <- rep(1, n)
  columns <- colnames(observed)
  strata <- if ("strata" %in% columns) observed[, "strata"] else rep(1, n)
  start <- if ("start" %in% columns) observed[, "start"]
  simulated <- matrix(0, n, 2)
  for (s in unique(strata)) {
    rows <- which(strata == s)
    simulated[rows, ] <- if (is.null(start)) {
      simulate_right_censored(eta[rows], observed[rows, "time"], observed[rows, "status"], weights[rows])
    } else {
      simulate_entered(eta[rows], start[rows], observed[rows, "time"], observed[rows, "status"], weights[rows])
    }
  }
  y <- if (is.null(start)) cbind(time = simulated[, 1], status = simulated[, 2]) else
    cbind(start = start, stop = simulated[, 1], status = simulated[, 2])
  if ("strata" %in% columns) attr(y, "strata") <- strata
  y
}

simulate_right_censored <- function(eta, time, status, weights) {
  n <- length(eta)
  risk <- weights * exp(eta - max(eta))
  grid <- sort(unique(time))
  at_risk <- function(w) rev(cumsum(rev(tapply(w, factor(time, levels = grid), sum, default = 0))))
  events <- tapply(weights * status, factor(time, levels = grid), sum, default = 0)
  censored <- tapply(weights * (1 - status), factor(time, levels = grid), sum, default = 0)
  baseline <- cumsum(ifelse(events > 0, events / at_risk(risk), 0))
  censoring <- cumsum(ifelse(censored > 0, censored / at_risk(weights), 0))
  first_past <- function(cumulative, level) {
    k <- findInterval(level, cumulative, left.open = TRUE) + 1L
    ifelse(k > length(grid), Inf, grid[pmin(k, length(grid))])
  }
  failure <- first_past(baseline, stats::rexp(n) / exp(eta - max(eta)))
  censor <- first_past(censoring, stats::rexp(n))
  cbind(pmin(failure, censor, max(grid)), as.numeric(is.finite(failure) & failure <= censor))
}

simulate_entered <- function(eta, start, time, status, weights) {
  n <- length(eta)
  grid <- sort(unique(time[status == 1]))
  if (!length(grid)) return(cbind(time, 0))
  risk <- weights * exp(eta - max(eta))
  exits <- findInterval(time, grid)
  entries <- findInterval(start, grid)
  # Σ_{i∈R_g} v_i e^{η_i}: those whose exit is at or after t_g, less those
  # whose entry is.
  after <- function(index, w) rev(cumsum(rev(tapply(w, factor(index, levels = seq_along(grid)), sum, default = 0))))
  at_risk <- after(exits, risk) - after(entries, risk)
  events <- tapply(weights * status, factor(time, levels = grid), sum, default = 0)
  baseline <- cumsum(ifelse(events > 0, events / pmax(at_risk, .Machine$double.xmin), 0))
  level <- c(0, baseline)[entries + 1L] + stats::rexp(n) / exp(eta - max(eta))
  k <- findInterval(level, baseline, left.open = TRUE) + 1L
  failed <- k <= exits
  cbind(ifelse(failed, grid[pmin(k, length(grid))], time), as.numeric(failed))
}
