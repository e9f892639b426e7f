-- Incremental: later runs extract only the orders changed since the last one.
{{ config(materialized='incremental', unique_key='id') }}
select id, customer_id, amount, status, ordered_at, updated_at
from {{ source('app', 'orders') }}
{% if is_incremental() %}
where updated_at > (select max(updated_at) from {{ this }})
{% endif %}
