# The per-row score contributions of a Cox refit, the martingale (score)
# residuals that coxph()'s robust variance sums.
#
# At the refit, with relative risks e_i = e^{η̄_i}, each distinct event time
# g of a stratum is split into steps h (one with Breslow's ties; d_g with
# Efron's, the k-th removing k/d_g of the tied events' risk), each with
#
#   S0_h = Σ_{i∈R_h} c_ih v_i e_i,   x̄_h = Σ_{i∈R_h} c_ih v_i e_i x_i / S0_h,
#   λ_h = m_h / S0_h,
#
# c_ih = 1 − k/d_g for the tied events and 1 for the rest of the risk set,
# m_h the mean weight of the tied events (their total with Breslow's). The
# score residual of row i is
#
#   L_i = δ_i (x_i − mean of x̄_h over its time's steps) − e_i Σ_{h: i∈R_h} c_ih λ_h (x_i − x̄_h),
#
# and U_i = v_i L_i sums to the score of the partial likelihood. L is linear
# in the column x: L = Mx with
#
#   Mx = δ∘(x − B x̄(x)) − e∘(Λ∘x − A(λ∘x̄(x))),   Λ = A(λ),
#
# where A accumulates step values over the steps each row is at risk in (with
# its c_ih) and B averages them over the steps of a row's own event time.
# Its transpose follows from A being the adjoint of the risk-set sums
# Rb_h = Σ_{i∈R_h} c_ih b_i:
#
#   Mᵀb = δ∘b − v∘e∘A(β/S0) − e∘Λ∘b + v∘e∘A(λ∘R(e∘b)/S0),
#
# β_h the sum of δ_i b_i over the events of step h's time divided by its
# number of steps. Every risk-set sum and accumulation is a difference of
# cumulative sums over the times sorted within each stratum, so a product
# with M costs O(n log n) whatever the number of events.
cox_scores <- function(problem, model) {
  design <- problem$design
  refit <- model$refit
  eta <- problem$offset + drop(design$columns(refit$E - 1L) %*% refit$beta)
  M <- cox_score_operator(problem$y, eta, problem$weights)
  v <- problem$weights
  list(design = design,
       forward = function(XV) v * M$multiply(as.matrix(XV)),
       backward = function(A) M$multiply_transpose(v * as.matrix(A)))
}

cox_score_operator <- function(y, eta, v) {
  n <- length(eta)
  columns <- colnames(y)
  time <- y[, "time"]
  status <- y[, "status"] > 0
  entry <- "start" %in% columns
  start <- if (entry) y[, "start"] else rep(-Inf, n)
  strata <- if ("strata" %in% columns) as.integer(y[, "strata"]) else rep(1L, n)
  efron <- identical(attr(y, "ties"), "efron")
  # Relative risks within each stratum, scaled by its largest (λ·e and x̄
  # do not depend on the scale).
  e <- exp(eta - stats::ave(eta, strata, FUN = max))
  risk <- v * e
  # The event times of each stratum: their tied events, mean weight and steps.
  # Keys of (stratum, time) exact to the last bit of the time.
  key <- function(stratum, time) paste(stratum, sprintf("%a", time))
  event_key <- key(strata[status], time[status])
  groups <- unique(data.frame(stratum = strata[status], time = time[status]))
  groups <- groups[order(groups$stratum, groups$time), , drop = FALSE]
  group_key <- key(groups$stratum, groups$time)
  event_group <- match(event_key, group_key)
  d <- tabulate(event_group, nrow(groups))
  weight_sum <- as.numeric(rowsum(v[status], event_group, reorder = TRUE))
  steps_per <- if (efron) d else rep(1L, length(d))
  step_group <- rep(seq_along(d), steps_per)
  fraction <- if (efron) unlist(lapply(d, function(k) (seq_len(k) - 1) / k)) else numeric(length(step_group))
  mass <- if (efron) (weight_sum / d)[step_group] else weight_sum
  step_time <- groups$time[step_group]
  step_stratum <- groups$stratum[step_group]
  row_group <- integer(n)
  row_group[status] <- event_group
  by_stratum <- lapply(sort(unique(strata)), function(s) {
    rows <- which(strata == s)
    steps <- which(step_stratum == s)
    list(rows = rows, steps = steps,
         time_order = rows[order(time[rows])], start_order = rows[order(start[rows])],
         before_time = findInterval(step_time[steps], sort(time[rows]), left.open = TRUE),
         before_start = findInterval(step_time[steps], sort(start[rows]), left.open = TRUE),
         steps_to_time = findInterval(time[rows], step_time[steps]),
         steps_to_start = findInterval(start[rows], step_time[steps]))
  })
  # Cumulative sums of the columns, below a row of zeros.
  cumulative <- function(B) {
    out <- matrix(0, nrow(B) + 1L, ncol(B))
    for (j in seq_len(ncol(B))) out[-1L, j] <- cumsum(B[, j])
    out
  }
  # Rb_h = Σ_{i∈R_h} c_ih b_i: those entered before t_h less those gone
  # before it, less the tied events' share k/d.
  risk_sums <- function(B) {
    out <- matrix(0, length(step_group), ncol(B))
    for (s in by_stratum) {
      if (!length(s$steps)) next
      entered <- if (entry) cumulative(B[s$start_order, , drop = FALSE])[s$before_start + 1L, , drop = FALSE] else
        matrix(colSums(B[s$rows, , drop = FALSE]), length(s$steps), ncol(B), byrow = TRUE)
      out[s$steps, ] <- entered - cumulative(B[s$time_order, , drop = FALSE])[s$before_time + 1L, , drop = FALSE]
    }
    if (efron) out <- out - fraction * rowsum(B[status, , drop = FALSE], event_group, reorder = TRUE)[step_group, , drop = FALSE]
    out
  }
  # A(Q)_i = Σ_{h: i∈R_h} c_ih Q_h: the steps after its entry up to its exit,
  # less, for an event, the share k/d of its own time's steps.
  accumulate <- function(Q) {
    out <- matrix(0, n, ncol(Q))
    for (s in by_stratum) {
      if (!length(s$steps)) next
      C <- cumulative(Q[s$steps, , drop = FALSE])
      out[s$rows, ] <- C[s$steps_to_time + 1L, , drop = FALSE]
      if (entry) out[s$rows, ] <- out[s$rows, , drop = FALSE] - C[s$steps_to_start + 1L, , drop = FALSE]
    }
    if (efron) {
      own <- rowsum(fraction * Q, step_group, reorder = TRUE)
      out[status, ] <- out[status, , drop = FALSE] - own[event_group, , drop = FALSE]
    }
    out
  }
  # B: the mean of the step values over the steps of each event's own time.
  own_mean <- function(Q) {
    out <- matrix(0, n, ncol(Q))
    out[status, ] <- (rowsum(Q, step_group, reorder = TRUE) / steps_per)[event_group, , drop = FALSE]
    out
  }
  S0 <- drop(risk_sums(matrix(risk)))
  lambda <- mass / S0
  Lambda <- drop(accumulate(matrix(lambda)))
  list(
    multiply = function(X) {
      xbar <- risk_sums(risk * X) / S0
      status * (X - own_mean(xbar)) - e * (Lambda * X - accumulate(lambda * xbar))
    },
    multiply_transpose = function(B) {
      beta <- (rowsum(B[status, , drop = FALSE], event_group, reorder = TRUE) / steps_per)[step_group, , drop = FALSE]
      status * B - risk * accumulate(beta / S0) - e * Lambda * B + risk * accumulate(lambda * risk_sums(e * B) / S0)
    }
  )
}
