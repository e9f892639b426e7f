-- Direct: one SQLite table copied into the warehouse.
select id as customer_id, name, email, region_id, signed_up_at
from {{ source('app', 'customers') }}
